// The CRC32 box text: the file's last four bytes as they stand, or 30000000
// when there is no trailer to read.
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include "fakes.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

// How a row hands the dialog its file: opened through the handler, a write-only descriptor set by
// hand (seeking works, reading fails), or no file at all.
enum class Access { Readable, ReadFails, NotOpen };

}  // namespace

// Needed so a QTest data column can hold Access values.
Q_DECLARE_METATYPE(Access)

class TestCrcTrailer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Qt Test runs init before every row, so the box record holds only what the current row shows.
    void init()
    {
        QVERIFY(m_dir.isValid());
        fakes::resetBoxes();
    }

    // Rows shorter than four bytes give the fallback text. Four or more give the last four bytes
    // as upper-case hex, two digits each: 1A 2B 3C 4D gives "1A2B3C4D". A failed read shows
    // "unexpected EOF" unless silent is 1.
    void trailerText_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Access>("access");
        QTest::addColumn<int>("silent");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("boxes");
        // The explicit length keeps all four bytes; left(3) then gives 1A 2B 3C.
        const QByteArray trailer("\x1A\x2B\x3C\x4D", 4);
        QTest::newRow("1 byte") << QByteArray("\x1A", 1) << Access::Readable << 0 << "30000000" << QStringList{};
        QTest::newRow("3 bytes") << trailer.left(3) << Access::Readable << 0 << "30000000" << QStringList{};
        QTest::newRow("empty") << QByteArray() << Access::Readable << 0 << "30000000" << QStringList{};
        QTest::newRow("4 bytes") << trailer << Access::Readable << 0 << "1A2B3C4D" << QStringList{};
        QTest::newRow("trailer 00 00 00 00") << patternedBytes(12) + QByteArray(4, '\0') << Access::Readable << 0
                                             << "00000000" << QStringList{};
        QTest::newRow("long file, upper-case digits")
            << patternedBytes(70000) + QByteArray("\xDE\xAD\xBE\xEF", 4) << Access::Readable << 0 << "DEADBEEF"
            << QStringList{};
        QTest::newRow("trailer read fails") << patternedBytes(16) + trailer << Access::ReadFails << 0 << "30000000"
                                            << QStringList{"unexpected EOF"};
        QTest::newRow("trailer read fails, silent")
            << patternedBytes(16) + trailer << Access::ReadFails << 1 << "30000000" << QStringList{};
        QTest::newRow("no file open") << QByteArray() << Access::NotOpen << 0 << "30000000" << QStringList{};
    }
    void trailerText()
    {
        QFETCH(QByteArray, content);
        QFETCH(Access, access);
        QFETCH(int, silent);
        QFETCH(QString, expected);
        QFETCH(QStringList, boxes);
        // Every row writes image.bin afresh in the same folder, which lasts for the whole test
        // object.
        QString path = m_dir.filePath("image.bin");
        QVERIFY(writeFile(path, content));
        auto dlg = std::make_unique<CSerialcommsDlg>();
        // Set before ReadCrcTrailer, which decides from it whether a failed read shows a box.
        dlg->m_bSilent = silent;
        if (access == Access::Readable)
            QVERIFY(dlg->m_file.Open(path.toLocal8Bit().constData()) != 0);
        // Seeking works on a write-only descriptor; reading from it fails with -1.
        if (access == Access::ReadFails)
            dlg->m_file.m_hFile = open(path.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);

        dlg->ReadCrcTrailer();

        QCOMPARE(QString(dlg->m_szCrc), expected);
        QCOMPARE(shownBoxTexts(), boxes);
        if (access != Access::NotOpen) {
            // Even when the trailer read fails, the file position must be back at byte 0
            // afterwards.
            QCOMPARE(lseek(dlg->m_file.m_hFile, 0, SEEK_CUR), off_t(0));
            QVERIFY(dlg->m_file.Close());
        }
    }
};

QTEST_MAIN(TestCrcTrailer)
#include "test_crctrailer.moc"
