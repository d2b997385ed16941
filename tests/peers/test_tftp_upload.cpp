// FLASH in TFTP mode through the real window against Debian's tftpd-hpa on a
// loopback address: what arrives must be the file, byte for byte, under the
// agent's fixed name, and the log must tell the operator how it went.
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "tests/peers/tftp_window.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {
constexpr int kBlock = 512;
}

class TftpUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
    }

    void cleanup() { QVERIFY2(peers::descendantsOf(::getpid()).empty(), "a peer process outlived its test"); }

    void fileArrivesWhole_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("fileType");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<QString>("bytesSent");

        QTest::newRow("one byte") << qsizetype(1) << 0 << "one.bin" << "1";
        QTest::newRow("one short block") << qsizetype(kBlock - 1) << 0 << "short.bin" << "511";
        QTest::newRow("one block, then an empty one") << qsizetype(kBlock) << 0 << "block.bin" << "512";
        QTest::newRow("two blocks, then an empty one") << qsizetype(2 * kBlock) << 0 << "two.bin" << "1024";
        QTest::newRow("5000 bytes as configuration") << qsizetype(5000) << 1 << "agent.cfg" << "5000";
        QTest::newRow("5000 bytes as image") << qsizetype(5000) << 0 << "firmware.bin" << "5000";
        // The last packet is the 16th: the box must still end on the file's length.
        QTest::newRow("last block is the 16th") << qsizetype(15 * kBlock + 100) << 0 << "sixteen.bin" << "7780";
        QTest::newRow("sixteen blocks, then an empty one") << qsizetype(16 * kBlock) << 1 << "sixteen.cfg"
                                                           << "8192";
        // 65537 DATA blocks: the 16-bit block number wraps from 65535 to 0 on the wire.
        QTest::newRow("more than 65535 blocks") << qsizetype(65536LL * kBlock + 300) << 0 << "large.bin"
                                                << "33554732";
    }

    void fileArrivesWhole()
    {
        QFETCH(qsizetype, size);
        QFETCH(int, fileType);
        QFETCH(QString, localName);
        QFETCH(QString, bytesSent);

        peers::Tftpd server;
        QVERIFY2(server.start(), server.error().c_str());
        QTemporaryDir local;
        const QByteArray content = peers::sampleFile(size, static_cast<quint32>(size));
        const QString path = local.filePath(localName);
        QVERIFY(writeFile(path, content));

        peers::TftpWindow window(server.address(), path, fileType);
        window.clickFlash();

        const std::string remoteName = fileType == 1 ? "config.bin" : "image.bin";
        const auto stored = server.stored(remoteName);
        QVERIFY2(stored.has_value(), "nothing stored");
        QCOMPARE(stored->size(), static_cast<std::size_t>(size));
        QVERIFY2(*stored == content.toStdString(), "stored file differs from the local file");

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(window.dlg->m_bTerminated, 0);
        QVERIFY(window.logHas("Sending file: " + localName + " as " + QString::fromStdString(remoteName)));
        QCOMPARE(window.lastLines(fileType == 1 ? 4 : 5),
                 fileType == 1 ? peers::kConfigClosingLines : peers::kImageClosingLines);
        QCOMPARE(QString::fromStdString(window.dlg->m_editBytesSent.text()), bytesSent);
        QCOMPARE(window.dlg->m_editFileLength.text(), std::to_string(size) + " bytes");
        QCOMPARE(window.dlg->m_nStage, 2);
        // One step for each packet that carries data, however many there are.
        QCOMPARE(window.dlg->m_progress.upper(), int(size / kBlock + (size % kBlock != 0 ? 1 : 0)));
        // The agent was pinged before the file went.
        QVERIFY(pingAnsweredBeforeSending(window, server.address()));
    }

    // An empty file is refused before anything is sent.
    void emptyFileIsRefused()
    {
        peers::Tftpd server;
        QVERIFY2(server.start(), server.error().c_str());
        QTemporaryDir local;
        const QString path = local.filePath("empty.bin");
        QVERIFY(writeFile(path, {}));

        peers::TftpWindow window(server.address(), path);
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::FileProblem);
        QCOMPARE(window.dlg->m_editFileLength.text(), std::string("0 bytes"));
        QVERIFY(!server.stored("image.bin").has_value());
        QCOMPARE(window.lastLines(4), peers::kTerminatedClosingLines);
        for (const auto& line : window.logLines())
            QVERIFY2(!line.startsWith("Sending file"), qPrintable(line));
    }

private:
    static bool pingAnsweredBeforeSending(const peers::TftpWindow& window, const std::string& address)
    {
        const QString answered = QString::fromStdString("Addr: " + address + ", RTT: ");
        for (const auto& line : window.logLines()) {
            if (line.startsWith("Sending file"))
                return false;
            if (line.startsWith(answered))
                return true;
        }
        return false;
    }
};

QTEST_MAIN(TftpUpload)
#include "test_tftp_upload.moc"
