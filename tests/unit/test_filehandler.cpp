// The file handler on real files in a temporary folder, with message boxes
// recorded instead of shown.
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes.h"
#include "filehandler.h"
#include "tests/support/testsupport.h"

namespace {

// Puts another file on one of the standard descriptors (or closes it) for the
// length of a test, and gives the original back whatever happens.
class StandardDescriptorSwap {
public:
    // The dup copy is taken before the descriptor changes so the destructor can restore it. If
    // target is not open, dup fails and saved_ is -1. A replacement of -1 closes target; otherwise
    // dup2 puts the replacement on it.
    StandardDescriptorSwap(int target, int replacement) : target_(target), saved_(dup(target))
    {
        if (replacement == -1)
            close(target_);
        else
            dup2(replacement, target_);
    }
    // With nothing saved, the target was closed to begin with, so closing it again restores that
    // state. Otherwise the saved copy goes back onto target and the extra descriptor is released.
    ~StandardDescriptorSwap()
    {
        if (saved_ == -1) {
            close(target_);
            return;
        }
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_;
    int saved_;
};

// F_GETFD fails with -1 only when fd is not an open descriptor.
bool isOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

class TestFileHandler : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Returns a std::string so callers can pass c_str() to Open. qFatal ends the whole run,
    // because no test can go on without its file.
    std::string makeFile(const char* name, const QByteArray& bytes)
    {
        QString path = m_dir.filePath(name);
        if (!writeFile(path, bytes))
            qFatal("cannot write the test file %s", qPrintable(path));
        return path.toStdString();
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        fakes::resetBoxes();
    }

    // The file holds 612 bytes. The second Read asks for 512 and gets 100, showing "unexpected
    // EOF" unless silent. A read() failure gives -1 and the same box.
    void shortOrFailedRead_data()
    {
        QTest::addColumn<bool>("failingDescriptor");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QStringList>("boxes");
        // 612 bytes: a whole block of 512, then 100 of the next 512 asked for.
        QTest::newRow("past the end") << false << false << 100 << QStringList{"unexpected EOF"};
        QTest::newRow("past the end, silent") << false << true << 100 << QStringList{};
        QTest::newRow("read error") << true << false << -1 << QStringList{"unexpected EOF"};
        QTest::newRow("read error, silent") << true << true << -1 << QStringList{};
    }
    void shortOrFailedRead()
    {
        QFETCH(bool, failingDescriptor);
        QFETCH(bool, silent);
        QFETCH(int, expected);
        QFETCH(QStringList, boxes);
        QByteArray content = patternedBytes(612);
        std::string path = makeFile("image.bin", content);
        CFileHandler file;
        QVERIFY(file.Open(path.c_str()) != 0);
        char block[512];
        // A full first block must show no box, so any box seen later comes from the short or
        // failed read.
        QCOMPARE(file.Read(block, 512, silent), 512);
        QVERIFY(fakes::shownBoxes().empty());
        if (failingDescriptor) {
            // A descriptor that cannot be read from makes read() itself fail.
            close(file.m_hFile);
            // The descriptor stays on the same file but is write-only, so read() returns -1.
            file.m_hFile = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }

        QCOMPARE(file.Read(block, 512, silent), expected);

        QStringList shown;
        for (const auto& box : fakes::shownBoxes()) {
            shown << QString::fromStdString(box.text);
            // Every box the handler shows must be ownerless.
            QVERIFY2(!box.owned, "file messages have no owner window");
        }
        QCOMPARE(shown, boxes);
        // Only a positive count left bytes in block; they must be the last 100 of the file,
        // content.mid(512).
        if (expected > 0)
            QCOMPARE(QByteArray(block, expected), content.mid(512));
        file.Close();
    }

    // With no file open nothing may touch descriptor 0, even when it is a
    // seekable file: 0 means "no file", not standard input.
    void closedHandlerTouchesNoDescriptor_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("shown") << false << QStringList{"file read failed"};
        QTest::newRow("silent") << true << QStringList{};
    }
    // Descriptor 0 is put on a 64-byte file at position 10. A handler that was never opened has
    // m_hFile 0, so Read gives 0, GetLength 0, Seek -1 and Close true. Position 10 on descriptor 0
    // afterwards shows nothing read from it or moved it.
    void closedHandlerTouchesNoDescriptor()
    {
        QFETCH(bool, silent);
        QFETCH(QStringList, boxes);
        std::string path = makeFile("stdin.bin", patternedBytes(64));
        int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(input != -1);
        StandardDescriptorSwap swap(0, input);
        // Descriptor 0 now holds its own copy, so the original can be closed.
        close(input);
        lseek(0, 10, SEEK_SET);

        CFileHandler file;
        char buffer[16];
        QCOMPARE(file.Read(buffer, sizeof buffer, silent), 0);
        QCOMPARE(file.GetLength(silent), 0);
        QCOMPARE(file.Seek(2, -4), -1L);
        QCOMPARE(file.Close(), true);

        QCOMPARE(lseek(0, 0, SEEK_CUR), off_t(10));
        QVERIFY(isOpenDescriptor(0));
        QCOMPARE(shownBoxTexts(), boxes);
    }

    // With 0 closed, open() would return 0, the lowest free descriptor. Open must return another
    // one and leave 0 closed, since 0 in m_hFile means no file.
    void neverOpensOnDescriptorZero()
    {
        QByteArray content = patternedBytes(40);
        std::string path = makeFile("image.bin", content);
        StandardDescriptorSwap swap(0, -1);

        CFileHandler file;
        int fd = file.Open(path.c_str());

        QVERIFY(fd != 0);
        QCOMPARE(file.m_hFile, fd);
        QVERIFY2(!isOpenDescriptor(0), "descriptor 0 is given back");
        QCOMPARE(file.GetLength(false), 40);
        char buffer[40];
        QCOMPARE(file.Read(buffer, 40, false), 40);
        QCOMPARE(QByteArray(buffer, 40), content);
        QCOMPARE(file.Close(), true);
        QVERIFY(!isOpenDescriptor(fd));
        QVERIFY(fakes::shownBoxes().empty());
    }

    // Close puts m_hFile back to 0 and releases the descriptor, so a second Close has nothing to
    // close and still returns true.
    void closeTwice()
    {
        std::string path = makeFile("image.bin", patternedBytes(8));
        CFileHandler file;
        int fd = file.Open(path.c_str());
        QVERIFY(fd != 0);

        QCOMPARE(file.Close(), true);
        QCOMPARE(file.m_hFile, 0);
        QVERIFY(!isOpenDescriptor(fd));
        QCOMPARE(file.Close(), true);
        QCOMPARE(file.m_hFile, 0);
    }

    void openFailure_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fifo");
        QTest::newRow("missing file") << "missing.bin" << false;
        QTest::newRow("missing folder") << "no/such/dir/image.bin" << false;
        QTest::newRow("a folder") << "." << false;
        // Nobody writes to it: an open that waited for a writer would never return.
        QTest::newRow("a FIFO named like an image") << "pipe.bin" << true;
    }
    // A file is held open first. A failed Open must return 0, keep the held descriptor in m_hFile,
    // create nothing in the folder and show no box. The FIFO row has no writer, so an Open that
    // waited for one would hang the test.
    void openFailure()
    {
        QFETCH(QString, name);
        QFETCH(bool, fifo);
        if (fifo)
            QCOMPARE(mkfifo(m_dir.filePath(name).toLocal8Bit().constData(), 0600), 0);
        std::string held = makeFile("held.bin", patternedBytes(8));
        CFileHandler file;
        int heldFd = file.Open(held.c_str());
        QVERIFY(heldFd != 0);
        QString path = m_dir.filePath(name);
        QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        QCOMPARE(file.Open(path.toLocal8Bit().constData()), 0);

        QCOMPARE(file.m_hFile, heldFd);
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QVERIFY(fakes::shownBoxes().empty());
        file.Close();
    }

    // After reading 10 bytes, GetLength must not move the position: the next read returns bytes 10
    // to 13.
    void lengthKeepsPosition()
    {
        QByteArray content = patternedBytes(1000);
        CFileHandler file;
        QVERIFY(file.Open(makeFile("image.bin", content).c_str()) != 0);
        char buffer[10];
        QCOMPARE(file.Read(buffer, 10, false), 10);

        QCOMPARE(file.GetLength(false), 1000);

        QCOMPARE(file.Read(buffer, 4, false), 4);
        QCOMPARE(QByteArray(buffer, 4), content.mid(10, 4));
        // Traced on 1000 bytes: origin 2 with -4 gives 996; origin 1 with -6 from 996 gives 990;
        // origin 0 with 0 gives 0.
        QCOMPARE(file.Seek(2, -4), 996L);
        QCOMPARE(file.Seek(1, -6), 990L);
        QCOMPARE(file.Seek(0, 0), 0L);
        file.Close();
    }

    void nameFromPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("backslashes") << R"(C:\dir\image.bin)" << "image.bin";
        QTest::newRow("slashes") << "a/b/config.bin" << "config.bin";
        QTest::newRow("mixed") << R"(C:\dir/sub\image.bin)" << "image.bin";
        QTest::newRow("bare name") << "image.bin" << "image.bin";
        QTest::newRow("trailing separator") << R"(C:\dir\)" << "";
        QTest::newRow("empty") << "" << "";
    }
    // NameFromPath returns a pointer into its argument, just past the last slash or backslash. For
    // a trailing separator it points at the terminating null, so the check allows result to equal
    // the string's end.
    void nameFromPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        std::string text = path.toStdString();
        const char* result = CFileHandler::NameFromPath(text.c_str());
        QVERIFY(result >= text.c_str() && result <= text.c_str() + text.size());
        QCOMPARE(QString(result), name);
    }
};

QTEST_GUILESS_MAIN(TestFileHandler)
#include "test_filehandler.moc"
