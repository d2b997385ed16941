// The remembered settings through the real window: what a start shows for a
// given profile, and what CLOSE leaves in it.
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "fakes.h"
#include "platform/profile.h"
#include "serialcommsDlg.h"
#include "tests/support/testsupport.h"

namespace {

QString addressText(const CSerialcommsDlg& dlg)
{
    // Zero-initialised, so any octet the control leaves unwritten shows as 0.
    std::uint8_t octets[4] = {};
    dlg.m_ipAgent.address(octets);
    return QString("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

// The path stored in the profile before the path tests; the rows whose File Name text is not saved
// expect to find this value still in the profile after CLOSE.
const QByteArray kStoredPath = R"(C:\fw\old.bin)";

// What the process writes to stderr while it lives.
class StderrCapture {
public:
    // Points file descriptor 2 at an anonymous temporary file for the object's lifetime, keeping a
    // duplicate of the real stderr so it can be put back.
    StderrCapture()
    {
        // Flushed first so text buffered before the switch goes to the real stderr and not into
        // the capture.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        FILE* sink = std::tmpfile();
        // The duplicate keeps the temporary file open once fclose releases the FILE stream.
        sink_ = dup(fileno(sink));
        std::fclose(sink);
        // From here on, everything written to descriptor 2, by any code in the process, lands in
        // the temporary file.
        dup2(sink_, STDERR_FILENO);
    }
    // Restoring in the destructor gives stderr back even when a failed QCOMPARE returns from the
    // test early.
    ~StderrCapture() { restore(); }
    // Copies would share the two descriptors and close them twice.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines written so far that the program wrote (not the sanitizers' or Qt's).
    QList<QByteArray> programLines()
    {
        // Flushes so text still buffered in the stderr stream is in the file before it is read.
        std::fflush(stderr);
        QByteArray text;
        char buffer[4096];
        for (off_t at = 0;;) {
            // pread reads at an explicit offset without moving the file offset that descriptor 2
            // shares with sink_, so later writes still go to the end of the file.
            ssize_t n = pread(sink_, buffer, sizeof buffer, at);
            // Stops at end of file (0) or on a read error (-1).
            if (n <= 0)
                break;
            text.append(buffer, n);
            at += n;
        }
        QList<QByteArray> lines;
        for (const QByteArray& line : text.split('\n')) {
            // Only lines with the program's prefix count, so sanitizer or Qt warnings cannot
            // change how many lines a test sees.
            if (line.startsWith("avrellash: "))
                lines << line;
        }
        return lines;
    }

    void restore()
    {
        // A second call, such as the destructor's after a test's own call, does nothing.
        if (saved_ < 0)
            return;
        // Flushed while still redirected, so everything written so far stays in the capture.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(sink_);
        saved_ = -1;
    }

private:
    // -1 means nothing is redirected and there is nothing to restore.
    int saved_ = -1;
    int sink_ = -1;
};

}  // namespace

// Each test gets a fresh configuration directory in init, may write a profile there, starts the
// dialog, ends it with OnCancel (CLOSE) and then checks what the profile holds.
class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<CSerialcommsDlg> m_dlg;

    // The profile file lies directly inside m_config's directory: storeProfile creates only that
    // directory, and failedSaveLeavesPreviousProfile lists it.
    QString profile() const { return QString::fromStdString(platform::profilePath().string()); }

    void storeProfile(const QByteArray& content)
    {
        // Creates the configuration directory first so the profile can be written into it; the
        // content is written as given, byte for byte.
        QVERIFY(QDir().mkpath(m_config->path()));
        QVERIFY(writeFile(profile(), content));
    }

    // Replaces any earlier dialog; initialise is the step that reads the profile into the
    // controls.
    CSerialcommsDlg& start()
    {
        m_dlg = std::make_unique<CSerialcommsDlg>();
        m_dlg->initialise();
        return *m_dlg;
    }

    // The cast is unchecked: id must name a combo box.
    QString comboText(int id) const { return static_cast<QComboBox*>(m_dlg->item(id))->currentText(); }

private slots:
    void init()
    {
        // A new temporary configuration home per test, so no profile carries over from one test or
        // data row to the next.
        m_config = temporaryConfigHome();
        QVERIFY(m_config->isValid());
        resetBoxesAndCancel();
    }

    void cleanup()
    {
        // The dialog goes before the directory its profile lives in.
        m_dlg.reset();
        m_config.reset();
    }

    void firstStartShowsDefaults()
    {
        CSerialcommsDlg& dlg = start();

        QCOMPARE(comboText(Ctl::ComPort), "COM 1");
        QCOMPARE(dlg.m_chkSerial.check(), 1);
        QCOMPARE(dlg.m_chkTftp.check(), 0);
        QCOMPARE(comboText(Ctl::FileType), "Image.bin");
        QCOMPARE(addressText(dlg), "0.0.0.0");
        QCOMPARE(dlg.m_editFileName.text(), std::string(R"(\no file selected\)"));
        // With no profile present, starting must not create one.
        QVERIFY2(!QFileInfo::exists(profile()), "starting only reads the profile");
    }

    void storedPortIsKeptAsRead_data()
    {
        // Rows 9 and 0 both show "COM 1", while 5 shows "COM 5"; in every row m_nComPort keeps the
        // stored number and CLOSE writes it back unchanged.
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("shown");
        QTest::newRow("port 9") << 9 << "COM 1";
        QTest::newRow("port 0") << 0 << "COM 1";
        QTest::newRow("port 5") << 5 << "COM 5";
    }
    void storedPortIsKeptAsRead()
    {
        QFETCH(int, port);
        QFETCH(QString, shown);
        storeProfile(QByteArray("[Settings]\nport=") + QByteArray::number(port) + "\n");
        CSerialcommsDlg& dlg = start();
        QCOMPARE(comboText(Ctl::ComPort), shown);
        QCOMPARE(dlg.m_serial.m_nComPort, port);

        dlg.OnCancel();

        // -100 is returned only if the key is missing, so it cannot be mistaken for any port that
        // was written.
        QCOMPARE(platform::GetProfileInt("Settings", "port", -100), port);
    }

    void addressKeepsLowEightBits()
    {
        // Each stored octet keeps only its low eight bits: 300 = 256 + 44 gives 44, -1 gives 255
        // and 256 gives 0.
        storeProfile("[Settings]\nmode=1\nip0=300\nip1=1\nip2=-1\nip3=256\n");
        CSerialcommsDlg& dlg = start();
        QCOMPARE(dlg.m_chkTftp.check(), 1);
        QCOMPARE(addressText(dlg), "44.1.255.0");

        dlg.OnCancel();

        // Keys already in the file are rewritten in place; port and type, missing from it, are
        // appended after them, and no path is written.
        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nmode=1\nip0=44\nip1=1\nip2=255\nip3=0\nport=0\ntype=0\n"));
    }

    void pathIsSavedOnlyForImages_data()
    {
        // Only the first row is saved: a name containing ".bin" in lower case after another
        // extension is stored, while ".cfg", the placeholder and an upper-case ".BIN" leave
        // kStoredPath in place.
        QTest::addColumn<QString>("fileNameBox");
        QTest::addColumn<QString>("stored");
        QTest::newRow("card.bin.old") << R"(C:\fw\card.bin.old)" << R"(C:\fw\card.bin.old)";
        QTest::newRow("configuration file") << R"(C:\fw\agent.cfg)" << QString(kStoredPath);
        QTest::newRow("placeholder") << R"(\no file selected\)" << QString(kStoredPath);
        QTest::newRow("upper-case .BIN") << R"(C:\FW\CARD.BIN)" << QString(kStoredPath);
    }
    void pathIsSavedOnlyForImages()
    {
        QFETCH(QString, fileNameBox);
        QFETCH(QString, stored);
        storeProfile("[Settings]\npath=" + kStoredPath + "\n");
        CSerialcommsDlg& dlg = start();
        QCOMPARE(dlg.m_editFileName.text(), kStoredPath.toStdString());
        auto* box = static_cast<QLineEdit*>(dlg.item(Ctl::FileName));
        // Selecting all first makes the typed text replace the stored path rather than be inserted
        // into it.
        box->selectAll();
        // Typed as key events on the real line edit, as an operator would enter it.
        QTest::keyClicks(box, fileNameBox);

        dlg.OnCancel();

        QCOMPARE(QString::fromStdString(platform::GetProfileString("Settings", "path")), stored);
    }

    // CLOSE rewrites only [Settings]: comments, blank lines, other sections and the order of
    // existing keys stay, and the missing keys are added at the end of the section, before its
    // trailing blank line.
    void closeKeepsTheRestOfTheProfile()
    {
        storeProfile("; kept by hand\n"
                     "[Ports]\n"
                     "COM1=/dev/ttyUSB0\n"
                     "\n"
                     "[Settings]\n"
                     "# the agent of rack 4\n"
                     "port=2\n"
                     "ip0=10\n"
                     "\n"
                     "[Other]\n"
                     "path=elsewhere.bin\n");
        CSerialcommsDlg& dlg = start();

        dlg.OnCancel();

        QCOMPARE(readFile(profile()), QByteArray("; kept by hand\n"
                                                  "[Ports]\n"
                                                  "COM1=/dev/ttyUSB0\n"
                                                  "\n"
                                                  "[Settings]\n"
                                                  "# the agent of rack 4\n"
                                                  "port=2\n"
                                                  "ip0=10\n"
                                                  "mode=0\n"
                                                  "type=0\n"
                                                  "ip1=0\n"
                                                  "ip2=0\n"
                                                  "ip3=0\n"
                                                  "\n"
                                                  "[Other]\n"
                                                  "path=elsewhere.bin\n"));
        QVERIFY(dlg.programEnded());
    }

    void failedSaveLeavesPreviousProfile()
    {
        const QByteArray previous = "; the profile before this run\n"
                                    "[Settings]\nport=3\nmode=0\ntype=0\nip0=10\nip1=0\nip2=0\nip3=1\n"
                                    "path=" + kStoredPath + "\n";
        // The starting profile already holds every key, so each value CLOSE writes differs only
        // where the test changes it.
        storeProfile(previous);
        CSerialcommsDlg& dlg = start();
        // A changed port and a 3000-character ".bin" name give the save something new to write and
        // make the new profile longer than the old one.
        dlg.m_serial.m_nComPort = 4;
        dlg.m_editFileName.setText(std::string(3000, 'n') + ".bin");
        {
            // Every rewrite stops one byte short of even the old profile's length.
            FileSizeLimit limit(previous.size() - 1);
            // The size limit holds only inside this block, so the reads that follow are not
            // affected.
            dlg.OnCancel();
        }

        QCOMPARE(readFile(profile()), previous);
        // Besides the profile, only the lock file may remain: a failed save leaves no other file
        // behind.
        QCOMPARE(QDir(m_config->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 QStringList({"." + QFileInfo(profile()).fileName() + ".lock", QFileInfo(profile()).fileName()}));
        // A failed save on CLOSE opens no message box, and the program still ends.
        QVERIFY(fakes::shownBoxes().empty());
        QVERIFY(dlg.programEnded());
    }

    // A hand-edited profile: blanks around "=" and a byte-order mark are not
    // part of what is read, so the next job opens the file that was meant.
    void handEditedProfileIsReadAsMeant()
    {
        // A byte-order mark, CRLF line ends and blanks around "=" and the values.
        storeProfile("\xEF\xBB\xBF[Settings]\r\nmode = 1\r\nip0 = 10 \r\n  path = /fw/card.bin  \r\n");
        CSerialcommsDlg& dlg = start();

        QCOMPARE(dlg.m_editFileName.text(), std::string("/fw/card.bin"));
        QCOMPARE(dlg.m_chkTftp.check(), 1);
        QCOMPARE(addressText(dlg), "10.0.0.0");

        dlg.OnCancel();

        // The rewrite keeps the byte-order mark and the CRLF ends, drops the blanks, and appends
        // the missing keys with CRLF as well.
        QCOMPARE(readFile(profile()), QByteArray("\xEF\xBB\xBF[Settings]\r\nmode=1\r\nip0=10\r\npath=/fw/card.bin\r\n"
                                                  "port=0\r\ntype=0\r\nip1=0\r\nip2=0\r\nip3=0\r\n"));
    }

    // A profile that is no regular file: the window starts at once with the
    // defaults, says so once, and CLOSE leaves the thing alone.
    void unreadableProfileIsSaidOnceAndKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("directory") << "directory";
    }
    void unreadableProfileIsSaidOnceAndKept()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(m_config->path()));
        // The local 8-bit bytes of the path, used both for the POSIX calls and to match the path
        // in the message.
        const QByteArray path = QFile::encodeName(profile());
        if (kind == "fifo")
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        else if (kind == "zero")
            QVERIFY(QFile::link("/dev/zero", profile()));
        else
            QVERIFY(QDir().mkpath(profile()));
        // Capture begins before the dialog starts, so the message written while the profile is
        // read is caught too.
        StderrCapture err;

        CSerialcommsDlg& dlg = start();
        QCOMPARE(comboText(Ctl::ComPort), "COM 1");
        QCOMPARE(dlg.m_editFileName.text(), std::string(R"(\no file selected\)"));
        // Gives CLOSE a setting to save; the checks below expect the profile to stay as it was.
        dlg.m_editFileName.setText("/fw/card.bin");
        dlg.OnCancel();

        const QList<QByteArray> lines = err.programLines();
        // Restored before the checks, so their failure messages reach the real stderr.
        err.restore();
        // Exactly one line across both the start and CLOSE.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("avrellash: " + path + ": "), lines.first().constData());
        QVERIFY2(lines.first().endsWith("; using the default settings, the file is left as it is"),
                 lines.first().constData());
        struct stat info {};
        // lstat rather than stat, so the link itself is examined and not /dev/zero behind it.
        QCOMPARE(lstat(path.constData(), &info), 0);
        // These three checks together require that the profile is still the same kind of thing it
        // was made as.
        QCOMPARE(kind == "fifo", S_ISFIFO(info.st_mode));
        QCOMPARE(kind == "zero", S_ISLNK(info.st_mode));
        QCOMPARE(kind == "directory", S_ISDIR(info.st_mode));
    }

    // chmod a-w on the profile: CLOSE does not replace it and says once that
    // the settings were not saved.
    void readOnlyProfileIsNotReplaced()
    {
        const QByteArray previous = "[Settings]\nport=3\npath=" + kStoredPath + "\n";
        storeProfile(previous);
        // Only read permission for owner and group; the owner loses write permission.
        QVERIFY(QFile::setPermissions(profile(), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        StderrCapture err;

        CSerialcommsDlg& dlg = start();
        QCOMPARE(dlg.m_editFileName.text(), kStoredPath.toStdString());
        dlg.m_editFileName.setText("/fw/new.bin");
        dlg.OnCancel();

        const QList<QByteArray> lines = err.programLines();
        err.restore();
        QCOMPARE(lines, QList<QByteArray>{"avrellash: settings not saved: " + QFile::encodeName(profile()) +
                                          ": is read-only"});
        QCOMPARE(readFile(profile()), previous);
        // A process running as root can write regardless of the mode bits, so the check accepts
        // that case.
        QVERIFY(!QFileInfo(profile()).isWritable() || geteuid() == 0);
    }

    // A stored path that is not UTF-8 reaches the File Name box and comes back
    // out of it byte for byte, and CLOSE stores it unchanged.
    void pathBytesSurviveTheFileNameBox_data()
    {
        QTest::addColumn<QByteArray>("path");
        // Rows range from byte sequences that are not valid UTF-8 to valid UTF-8; each must come
        // back out of the box unchanged.
        QTest::newRow("invalid bytes") << QByteArray("/fw/\xff\xfe.bin");
        QTest::newRow("Latin-1 name") << QByteArray("/fw/Z\xfcrich.bin");
        QTest::newRow("cut UTF-8 sequence") << QByteArray("/fw/\xe3\x83.bin");
        QTest::newRow("overlong slash") << QByteArray("/fw/\xc0\xaf.bin");
        QTest::newRow("encoded surrogate") << QByteArray("/fw/\xed\xb3\xbf.bin");
        QTest::newRow("replacement character") << QByteArray("/fw/\xef\xbf\xbd\xef\xbf\xbd.bin");
        QTest::newRow("valid UTF-8") << QByteArray("/fw/Z\xc3\xbcrich/\xf0\x9f\x94\x8c.bin");
    }
    void pathBytesSurviveTheFileNameBox()
    {
        QFETCH(QByteArray, path);
        storeProfile("[Settings]\npath=" + path + "\n");
        CSerialcommsDlg& dlg = start();

        QCOMPARE(QByteArray::fromStdString(dlg.m_editFileName.text()), path);
        // Setting and reading the box again checks the way back from the box as well as the way
        // in.
        dlg.m_editFileName.setText(path.toStdString() + ".old");
        QCOMPARE(QByteArray::fromStdString(dlg.m_editFileName.text()), path + ".old");
        dlg.OnCancel();

        // CLOSE stores the new bytes, with ".old" appended, exactly.
        QCOMPARE(QByteArray::fromStdString(platform::GetProfileString("Settings", "path")), path + ".old");
    }
};

// QTEST_MAIN creates the application object and runs every private slot, with init before and
// cleanup after each test and each data row.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
