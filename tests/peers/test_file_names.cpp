// A file name that is not UTF-8 names exactly one file: FLASH sends that file,
// byte for byte in its name, and never another one that bears the name with
// its bad bytes replaced (U+FFFD). Real window, real sockets, real clock and
// real ICMP echo, the scripted agent at port 69 (so it skips without root);
// a run waits only for the agent and its two 200 ms pauses before the pings.
#include <cstdio>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "fakes.h"
#include "tests/peers/tftp_window.h"
#include "tests/peers/tftpd.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kAgentNet = 73;

}  // namespace

class TestFileNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (auto why = peers::whyNoPort69(); !why.empty())
            QSKIP(why.c_str());
    }

    void init()
    {
        fakes::resetPump();
        fakes::resetBoxes();
    }

    void cleanup() { QVERIFY2(peers::descendantsOf(::getpid()).empty(), "a peer process outlived its test"); }

    void flashSendsTheFileNamedByItsBytes_data()
    {
        QTest::addColumn<QByteArray>("name");     // the file named in the File Name box
        QTest::addColumn<QByteArray>("lookalike");  // another file, shown alike
        QTest::newRow("invalid bytes") << QByteArray("\xff\xfe.bin") << QByteArray("\xef\xbf\xbd\xef\xbf\xbd.bin");
        QTest::newRow("Latin-1 name") << QByteArray("Z\xfcrich.bin") << QByteArray("Z\xef\xbf\xbdrich.bin");
        QTest::newRow("the replaced name itself") << QByteArray("\xef\xbf\xbd\xef\xbf\xbd.bin")
                                                  << QByteArray("\xff\xfe.bin");
    }
    void flashSendsTheFileNamedByItsBytes()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, lookalike);
        peers::ScriptedAgent agent;
        QVERIFY2(agent.start({}, {}, kAgentNet), agent.error().c_str());
        QTemporaryDir local;
        const QByteArray folder = QFile::encodeName(local.path()) + "/";
        const QByteArray wanted = peers::sampleFile(1500, 1);
        QVERIFY(writeRaw(folder + lookalike, peers::sampleFile(1500, 2)));
        QVERIFY(writeRaw(folder + name, wanted));

        peers::TftpWindow window(agent.address(), {});
        window.dlg->m_editFileName.setText((folder + name).toStdString());
        window.clickFlash();

        QCOMPARE(window.dlg->m_nExitCode, ExitCode::Completed);
        QCOMPARE(agent.stored("image.bin").value_or(""), wanted.toStdString());
    }

private:
    // Writes a file under a name given as bytes (Qt's own names are UTF-8 only).
    static bool writeRaw(const QByteArray& path, const QByteArray& bytes)
    {
        FILE* file = std::fopen(path.constData(), "wb");
        if (file == nullptr)
            return false;
        const bool ok = std::fwrite(bytes.constData(), 1, bytes.size(), file) == std::size_t(bytes.size());
        return std::fclose(file) == 0 && ok;
    }
};

QTEST_MAIN(TestFileNames)
#include "test_file_names.moc"
