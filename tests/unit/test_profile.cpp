// The profile store on real files, with the configuration home pointed at a
// temporary folder for each test.
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/profile.h"
#include "tests/support/testsupport.h"

namespace {

// The parent folders are made first because init points XDG_CONFIG_HOME at a folder that does not
// exist yet. qFatal ends the run if the file cannot be written.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    if (!writeFile(path, bytes))
        qFatal("cannot write %s", qPrintable(path));
}

// System and hidden entries are listed too, so FIFOs, links, lock and temporary files all count.
// Sorting by name makes lists comparable with QCOMPARE.
QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Holds a comment, a second section, blank lines, a lower-case "settings" header, a "#" comment, a
// key written "Mode = 0" in other case and with blanks, and a "type" key in another section. Tests
// use it to check that a save changes only the matching keys.
const QByteArray kHandWritten =
    "; written by hand\n"
    "[Ports]\n"
    "COM1=/dev/ttyUSB0\n"
    "\n"
    "[settings]\n"
    "# the agent\n"
    "port=2\n"
    "Mode = 0\n"
    "ip0=10\n"
    "\n"
    "[Other]\n"
    "type=7\n";

// Follows links and keeps all permission bits, setuid and sticky included; a failed stat gives
// mode_t(-1).
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// Reads the link's own text without resolving it. One byte is held back for the zero end, and an
// error gives an empty string.
QString readlinkText(const QString& link)
{
    char target[4096] = {};
    ssize_t n = readlink(QFile::encodeName(link).constData(), target, sizeof target - 1);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(target, n));
}

}  // namespace

class TestProfile : public QObject {
    Q_OBJECT

private:
    // Held by pointer so init can make a fresh temporary folder for every test and cleanup can
    // delete it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedXdg;
    QByteArray m_savedHome;

    QString configFolder() const { return m_dir->filePath("config"); }
    // Asks the library every time, so a test that changes the environment sees the new path at
    // once.
    QString profile() const { return QString::fromStdString(platform::profilePath().string()); }

private slots:
    // Runs once before any test, so cleanup can restore what the process started with.
    void initTestCase()
    {
        m_savedXdg = qgetenv("XDG_CONFIG_HOME");
        m_savedHome = qgetenv("HOME");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // The profile for each test lives under <tmp>/config, which starts out missing.
        qputenv("XDG_CONFIG_HOME", configFolder().toLocal8Bit());
    }

    void cleanup()
    {
        qputenv("XDG_CONFIG_HOME", m_savedXdg);
        qputenv("HOME", m_savedHome);
        m_dir.reset();
    }

    // XDG_CONFIG_HOME is used only when it is set, non-empty and absolute; otherwise the profile
    // goes under HOME/.config. For example, "relative/xdg" gives
    // <tmp>/home/.config/test_profile.INI.
    void pathFollowsEnvironment_data()
    {
        QTest::addColumn<QString>("xdg");  // "<tmp>" stands for the temporary folder; "-" unset
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_CONFIG_HOME set") << "<tmp>/xdg" << "<tmp>/xdg/test_profile.INI";
        QTest::newRow("XDG_CONFIG_HOME unset") << "-" << "<tmp>/home/.config/test_profile.INI";
        QTest::newRow("XDG_CONFIG_HOME empty") << "" << "<tmp>/home/.config/test_profile.INI";
        QTest::newRow("XDG_CONFIG_HOME relative") << "relative/xdg" << "<tmp>/home/.config/test_profile.INI";
    }
    void pathFollowsEnvironment()
    {
        QFETCH(QString, xdg);
        QFETCH(QString, expected);
        QString tmp = m_dir->path();
        // HOME is set on every row, so the fallback rows never reach the real home folder.
        qputenv("HOME", (tmp + "/home").toLocal8Bit());
        if (xdg == "-")
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdg.replace("<tmp>", tmp).toLocal8Bit());

        QCOMPARE(profile(), expected.replace("<tmp>", tmp));
    }

    // Quotes are added only when a value has blanks at either end, or starts and ends with a
    // quote. "\"quoted\"" gets a second pair, so reading strips only the outer one. A lone quote,
    // INI punctuation, UTF-8 and bytes that are not UTF-8 are stored as given.
    void textRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("stored");  // as it stands in the file
        QTest::newRow("Windows path") << QByteArray(R"(C:\fw\card.bin)") << QByteArray(R"(C:\fw\card.bin)");
        QTest::newRow("placeholder") << QByteArray(R"(\no file selected\)") << QByteArray(R"(\no file selected\)");
        QTest::newRow("spaces at both ends") << QByteArray("  padded name.bin  ")
                                             << QByteArray("\"  padded name.bin  \"");
        QTest::newRow("tab at the end") << QByteArray("card.bin\t") << QByteArray("\"card.bin\t\"");
        QTest::newRow("INI punctuation") << QByteArray("a=b;c#d [e]") << QByteArray("a=b;c#d [e]");
        QTest::newRow("quotes") << QByteArray("\"quoted\"") << QByteArray("\"\"quoted\"\"");
        QTest::newRow("one quote") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("UTF-8") << QByteArray("/home/op/Z\xc3\xbcrich/\xe3\x83\x95.bin")
                               << QByteArray("/home/op/Z\xc3\xbcrich/\xe3\x83\x95.bin");
        QTest::newRow("not UTF-8") << QByteArray("/fw/\xff\xfe.bin") << QByteArray("/fw/\xff\xfe.bin");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    // A first write into a missing profile creates just the section header and the one key.
    void textRoundTrip()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, stored);

        QVERIFY(platform::WriteProfileString("Settings", "path", value.toStdString()));

        QCOMPARE(QByteArray::fromStdString(platform::GetProfileString("Settings", "path")), value);
        QCOMPARE(readFile(profile()), "[Settings]\npath=" + stored + "\n");
    }

    // Hand-edited files: blanks around keys and values are not part of them,
    // quotes around a value are not part of it, a byte-order mark is not part
    // of the first line.
    void textReading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("blanks around the equals sign") << QByteArray("[Settings]\npath = /fw/card.bin\n")
                                                       << QByteArray("/fw/card.bin");
        QTest::newRow("tabs and blanks") << QByteArray("[Settings]\n\t path\t=\t/fw/card.bin \t\n")
                                         << QByteArray("/fw/card.bin");
        QTest::newRow("blanks and CRLF") << QByteArray("[Settings]\r\npath = /fw/card.bin \r\n")
                                         << QByteArray("/fw/card.bin");
        QTest::newRow("blanks inside kept") << QByteArray("[Settings]\npath= /fw/my card.bin\n")
                                            << QByteArray("/fw/my card.bin");
        QTest::newRow("quoted with blanks") << QByteArray("[Settings]\npath = \" /fw/card.bin \"\n")
                                            << QByteArray(" /fw/card.bin ");
        QTest::newRow("only blanks") << QByteArray("[Settings]\npath =   \n") << QByteArray();
        QTest::newRow("section header with blanks") << QByteArray("  [ Settings ]  \npath=/fw/card.bin\n")
                                                    << QByteArray("/fw/card.bin");
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[Settings]\npath=/fw/card.bin\n")
                                         << QByteArray("/fw/card.bin");
        QTest::newRow("byte-order mark and CRLF") << QByteArray("\xEF\xBB\xBF[Settings]\r\npath=/fw/card.bin\r\n")
                                                  << QByteArray("/fw/card.bin");
        QTest::newRow("mark not at the start") << QByteArray("\n\xEF\xBB\xBF[Settings]\npath=/fw/card.bin\n")
                                               << QByteArray();
    }
    void textReading()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        writeBytes(profile(), file);

        QCOMPARE(QByteArray::fromStdString(platform::GetProfileString("Settings", "path")), expected);
    }

    // The mark stays at the start of the file. New lines take the file's own line ending, and a
    // file that is only the mark gets LF lines after it.
    void byteOrderMarkIsKept_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("saved");  // after writing port 3 and path /fw/new.bin
        QTest::newRow("LF") << QByteArray("\xEF\xBB\xBF[Settings]\nport=1\n")
                            << QByteArray("\xEF\xBB\xBF[Settings]\nport=3\npath=/fw/new.bin\n");
        QTest::newRow("CRLF") << QByteArray("\xEF\xBB\xBF[Settings]\r\nport=1\r\n")
                              << QByteArray("\xEF\xBB\xBF[Settings]\r\nport=3\r\npath=/fw/new.bin\r\n");
        QTest::newRow("mark alone") << QByteArray("\xEF\xBB\xBF")
                                    << QByteArray("\xEF\xBB\xBF[Settings]\nport=3\npath=/fw/new.bin\n");
    }
    void byteOrderMarkIsKept()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, saved);
        writeBytes(profile(), file);

        // One call saves several keys: the existing port is replaced in place and the new path is
        // added after it.
        QVERIFY(platform::WriteProfileSection("Settings", {{"port", "3"}, {"path", "/fw/new.bin"}}));

        QCOMPARE(readFile(profile()), saved);
    }

    // The extreme values must come back unchanged, written in plain decimal.
    void integerRoundTrip_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("zero") << 0 << QByteArray("0");
        QTest::newRow("port 9") << 9 << QByteArray("9");
        QTest::newRow("negative") << -1 << QByteArray("-1");
        QTest::newRow("largest") << INT_MAX << QByteArray("2147483647");
        QTest::newRow("smallest") << INT_MIN << QByteArray("-2147483648");
    }
    void integerRoundTrip()
    {
        QFETCH(int, value);
        QFETCH(QByteArray, stored);

        QVERIFY(platform::WriteProfileInt("Settings", "port", value));

        QCOMPARE(platform::GetProfileInt("Settings", "port", 42), value);
        QCOMPARE(readFile(profile()), "[Settings]\nport=" + stored + "\n");
    }

    // The default 42 comes back only when the section or the key is missing. A key that is present
    // reads its leading digits: empty or "abc" gives 0 and "12abc" gives 12. Values out of range
    // clamp to INT_MAX or INT_MIN. Names match in any case, and a key under a second header of the
    // same name is found.
    void integerReading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("expected");  // read with default 42
        QTest::newRow("no file") << QByteArray() << 42;
        QTest::newRow("no such section") << QByteArray("[Other]\nport=5\n") << 42;
        QTest::newRow("no such key") << QByteArray("[Settings]\nmode=5\n") << 42;
        QTest::newRow("empty value") << QByteArray("[Settings]\nport=\n") << 0;
        QTest::newRow("not a number") << QByteArray("[Settings]\nport=abc\n") << 0;
        QTest::newRow("trailing text") << QByteArray("[Settings]\nport=12abc\n") << 12;
        QTest::newRow("blanks around") << QByteArray("[Settings]\n  port = 7 \n") << 7;
        QTest::newRow("key in other case") << QByteArray("[SETTINGS]\nPort=3\n") << 3;
        QTest::newRow("CRLF line") << QByteArray("[Settings]\r\nport=4\r\n") << 4;
        QTest::newRow("too large") << QByteArray("[Settings]\nport=99999999999\n") << INT_MAX;
        QTest::newRow("too small") << QByteArray("[Settings]\nport=-99999999999\n") << INT_MIN;
        QTest::newRow("second section of the name") << QByteArray("[Settings]\nmode=1\n[Other]\n[Settings]\nport=6\n") << 6;
    }
    void integerReading()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, expected);
        // Only the "no file" row has a null array, so only it leaves the profile unwritten.
        if (!file.isNull())
            writeBytes(profile(), file);

        QCOMPARE(platform::GetProfileInt("Settings", "port", 42), expected);
    }

    // In a new file, keys stay in the order of their first write. Rewriting port to 4 changes it
    // where it stands and does not move it to the end.
    void newFileKeepsOrderOfFirstWrite()
    {
        const std::pair<const char*, int> keys[] = {{"port", 3}, {"mode", 1}, {"type", 0}, {"ip0", 192},
                                                    {"ip1", 168}, {"ip2", 0}, {"ip3", 10}};
        for (const auto& [key, value] : keys)
            QVERIFY(platform::WriteProfileInt("Settings", key, value));
        QVERIFY(platform::WriteProfileString("Settings", "path", R"(C:\fw\card.bin)"));
        QVERIFY(platform::WriteProfileInt("Settings", "port", 4));

        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nport=4\nmode=1\ntype=0\nip0=192\nip1=168\n"
                                                  "ip2=0\nip3=10\npath=C:\\fw\\card.bin\n"));
    }

    void savingKeepsEverythingElse_data()
    {
        QTest::addColumn<bool>("crlf");
        QTest::newRow("LF") << false;
        QTest::newRow("CRLF") << true;
    }
    // Keys match the lower-case "[settings]" section, and "Mode = 0" becomes "Mode=1", keeping the
    // file's spelling of the key. The new keys type and path go after the section's last key and
    // before its blank line. Comments, other sections and the "type" key under [Other] stay as
    // they were. In the CRLF row the new lines use CRLF too.
    void savingKeepsEverythingElse()
    {
        QFETCH(bool, crlf);
        auto endings = [crlf](QByteArray text) { return crlf ? text.replace("\n", "\r\n") : text; };
        writeBytes(profile(), endings(kHandWritten));

        QVERIFY(platform::WriteProfileInt("Settings", "port", 5));
        QVERIFY(platform::WriteProfileInt("Settings", "mode", 1));
        QVERIFY(platform::WriteProfileInt("Settings", "type", 1));
        QVERIFY(platform::WriteProfileString("Settings", "path", "/fw/card.bin"));

        QCOMPARE(readFile(profile()), endings("; written by hand\n"
                                               "[Ports]\n"
                                               "COM1=/dev/ttyUSB0\n"
                                               "\n"
                                               "[settings]\n"
                                               "# the agent\n"
                                               "port=5\n"
                                               "Mode=1\n"
                                               "ip0=10\n"
                                               "type=1\n"
                                               "path=/fw/card.bin\n"
                                               "\n"
                                               "[Other]\n"
                                               "type=7\n"));
        QCOMPARE(platform::GetProfileString("Ports", "COM1"), std::string("/dev/ttyUSB0"));
        QCOMPARE(platform::GetProfileInt("Other", "type", 0), 7);
    }

    // None of these files yields port or path under [Settings]. A save then adds a new [Settings]
    // section at the end, putting a line break first when the file lacks a final one; the binary
    // row ends in two zero bytes, so it gets "\n". The "commented out" row already has the header,
    // so port=3 goes straight under it, ahead of the comments.
    void malformedFileGivesDefaults_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("saved");  // after writing port 3
        // The explicit length keeps the zero bytes at the start and end.
        QByteArray binary("\x00\xff\x7f[\x01=\x02\n\x00\x00", 10);
        QTest::newRow("binary") << binary << binary + "\n[Settings]\nport=3\n";
        QTest::newRow("header without bracket") << QByteArray("[Settings\nport=5\n")
                                                << QByteArray("[Settings\nport=5\n[Settings]\nport=3\n");
        QTest::newRow("keys before any section") << QByteArray("port=5\n[Settings]\n")
                                                 << QByteArray("port=5\n[Settings]\nport=3\n");
        QTest::newRow("commented out") << QByteArray("[Settings]\n;port=5\n#path=a.bin\n")
                                       << QByteArray("[Settings]\nport=3\n;port=5\n#path=a.bin\n");
        QTest::newRow("no final line break") << QByteArray("[Other]\nkey=1")
                                             << QByteArray("[Other]\nkey=1\n[Settings]\nport=3\n");
    }
    void malformedFileGivesDefaults()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, saved);
        writeBytes(profile(), file);

        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 0);
        QCOMPARE(platform::GetProfileString("Settings", "path"), std::string());

        QVERIFY(platform::WriteProfileInt("Settings", "port", 3));
        QCOMPARE(readFile(profile()), saved);
        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 3);
    }

    // Only a regular file of a sane size is read; anything else reads as no
    // profile at once (never blocks, never grows without end) and is never replaced.
    void unreadableProfileIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("directory") << "directory";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("link to a FIFO") << "link to fifo";
        QTest::newRow("larger than 1 MiB") << "large";
        QTest::newRow("no permission to read") << "unreadable";
    }
    // Each row replaces the profile path with something other than a regular, readable file of at
    // most kMaxProfileSize bytes. Reading must give the defaults and report a problem that starts
    // with the path and ": ". A save must be refused with the same kind of reason. Equal inode and
    // mode under lstat, before and after, show the path itself was not replaced, link or not.
    void unreadableProfileIsLeftAlone()
    {
        QFETCH(QString, kind);
        const QByteArray path = QFile::encodeName(profile());
        const QString elsewhere = m_dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(configFolder()));
        // kMaxProfileSize semicolons plus the header and line end make the file larger than the
        // limit.
        QByteArray large = "[Settings]\nport=5\n" + QByteArray(platform::kMaxProfileSize, ';') + "\n";
        if (kind == "directory") {
            QVERIFY(QDir().mkpath(profile()));
            writeBytes(profile() + "/inside", "kept");
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        } else if (kind == "zero") {
            QVERIFY(QFile::link("/dev/zero", profile()));
        } else if (kind == "link to fifo") {
            QCOMPARE(mkfifo(QFile::encodeName(elsewhere).constData(), 0600), 0);
            QVERIFY(QFile::link(elsewhere, profile()));
        } else if (kind == "large") {
            writeBytes(profile(), large);
        } else {
            // Root ignores read permission, so the row would read the file and prove nothing.
            if (geteuid() == 0)
                QSKIP("root reads a file without read permission");
            writeBytes(profile(), "[Settings]\nport=5\n");
            // Write permission for the owner only, mode 0200.
            QVERIFY(QFile::setPermissions(profile(), QFileDevice::WriteOwner));
        }
        struct stat before {};
        QCOMPARE(lstat(path.constData(), &before), 0);

        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 0);
        QCOMPARE(platform::GetProfileString("Settings", "path"), std::string());
        const std::string problem = platform::ProfileReadProblem();
        QVERIFY2(problem.starts_with(path.toStdString() + ": "), problem.c_str());
        std::string reason;
        QVERIFY(!platform::WriteProfileSection("Settings", {{"port", "3"}}, &reason));
        QVERIFY2(reason.starts_with(path.toStdString() + ": "), reason.c_str());

        struct stat after {};
        QCOMPARE(lstat(path.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        if (kind == "directory")
            QCOMPARE(readFile(profile() + "/inside"), QByteArray("kept"));
        if (kind == "zero")
            QCOMPARE(QFile::symLinkTarget(profile()), QString("/dev/zero"));
        if (kind == "large")
            QCOMPARE(readFile(profile()), large);
        // The lock file is there even though nothing was written, and no temporary file is left.
        QCOMPARE(folderEntries(configFolder()), QStringList({".test_profile.INI.lock", "test_profile.INI"}));
    }

    // The limit includes its own size. The 19 bytes "[Settings]\nport=5\n;", then kMaxProfileSize
    // - 19 - 1 'x' bytes, then "\n" make exactly kMaxProfileSize bytes, and that file is still
    // read.
    void profileOfTheLargestSizeIsRead()
    {
        QByteArray content = "[Settings]\nport=5\n;";
        content += QByteArray(qsizetype(platform::kMaxProfileSize) - content.size() - 1, 'x') + "\n";
        QCOMPARE(std::size_t(content.size()), platform::kMaxProfileSize);
        writeBytes(profile(), content);

        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 5);
        QCOMPARE(platform::ProfileReadProblem(), std::string());
    }

    // Each row would add a line, a key or a section: a CR or LF in the value, an LF, equals sign
    // or comment start in the key, an empty key, a bracket in the section or an empty section.
    void refusesWhatWouldChangeTheFileStructure_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("line feed in value") << "Settings" << "path" << "a.bin\n[Evil]\nx=1";
        QTest::newRow("CR in value") << "Settings" << "path" << "a.bin\r";
        QTest::newRow("line feed in key") << "Settings" << "pa\nth" << "a.bin";
        QTest::newRow("equals in key") << "Settings" << "x=y" << "a.bin";
        QTest::newRow("comment key") << "Settings" << ";path" << "a.bin";
        QTest::newRow("empty key") << "Settings" << "" << "a.bin";
        QTest::newRow("bracket in section") << "Set]tings" << "path" << "a.bin";
        QTest::newRow("empty section") << "" << "path" << "a.bin";
    }
    // A refused write leaves the file byte for byte as it was, and the "line feed in value" row
    // must not create an [Evil] section.
    void refusesWhatWouldChangeTheFileStructure()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        writeBytes(profile(), kHandWritten);

        QVERIFY(!platform::WriteProfileString(section.toStdString(), key.toStdString(), value.toStdString()));

        QCOMPARE(readFile(profile()), kHandWritten);
        QCOMPARE(platform::GetProfileString("Evil", "x"), std::string());
    }

    // FileSizeLimit caps files at the hand-written size plus 100 bytes, so a profile holding the
    // 4100-byte path cannot be written in full. The save fails, the old profile and folder stay as
    // they were, and once the limit ends the same save succeeds.
    void failedSaveKeepsPreviousProfile()
    {
        writeBytes(profile(), kHandWritten);
        std::string longPath(4096, 'p');
        longPath += ".bin";
        {
            // The block ends the limit before the checks and the second save.
            FileSizeLimit limit(kHandWritten.size() + 100);
            QVERIFY(!platform::WriteProfileString("Settings", "path", longPath));
        }

        QCOMPARE(readFile(profile()), kHandWritten);
        QCOMPARE(folderEntries(configFolder()), QStringList({".test_profile.INI.lock", "test_profile.INI"}));
        QVERIFY(platform::WriteProfileString("Settings", "path", longPath));
        QCOMPARE(platform::GetProfileString("Settings", "path"), longPath);
    }

    // Every missing parent is made, and the profile's own folder gets mode 0700.
    void createsMissingFolders()
    {
        QString nested = m_dir->filePath("a/b/config");
        qputenv("XDG_CONFIG_HOME", nested.toLocal8Bit());

        QVERIFY(platform::WriteProfileInt("Settings", "port", 2));

        QCOMPARE(readFile(nested + "/test_profile.INI"), QByteArray("[Settings]\nport=2\n"));
        struct stat info {};
        QCOMPARE(stat(nested.toLocal8Bit().constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }

    // Leftovers of saves that were killed go at the next save; nothing else does.
    void staleTemporaryFilesAreRemoved()
    {
        writeBytes(profile(), "[Settings]\nport=1\n");
        // Only regular files named ".test_profile.INI." plus six letters or digits go. A three- or
        // seven-character suffix, a name without the dot, another profile's name, or a link named
        // like a leftover all stay.
        const QStringList stale = {".test_profile.INI.Ab12Cd", ".test_profile.INI.zzzzzz"};
        for (const auto& name : stale)
            writeBytes(configFolder() + "/" + name, "[Settings]\nport=");
        const QStringList kept = {".test_profile.INI.bak", ".test_profile.INI.1234567", "test_profile.INI.Ab12Cd",
                                  ".other.INI.Ab12Cd", ".test_profile.INI.lnk123"};
        for (const auto& name : kept.mid(0, 4))
            writeBytes(configFolder() + "/" + name, "kept");
        // A link to the profile with a six-character suffix, so the name alone would match.
        QVERIFY(QFile::link(profile(), configFolder() + "/" + kept.last()));

        QVERIFY(platform::WriteProfileInt("Settings", "port", 2));

        QStringList expected = kept + QStringList{".test_profile.INI.lock", "test_profile.INI"};
        expected.sort();
        QCOMPARE(folderEntries(configFolder()), expected);
        QCOMPARE(readFile(profile()), QByteArray("[Settings]\nport=2\n"));
    }

    // chmod a-w is the user's word, even to root: the profile is not replaced,
    // and the refusal says why.
    void readOnlyProfileIsNotReplaced_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("file") << false;
        QTest::newRow("linked file") << true;
    }
    // The target gets mode 0440, directly or through a link. The save must be refused with
    // "<profile>: is read-only", and the content, mode and link must stay. port reads 2, the
    // hand-written value.
    void readOnlyProfileIsNotReplaced()
    {
        QFETCH(bool, throughLink);
        const QString target = throughLink ? m_dir->filePath("dotfiles/avrellash.INI") : profile();
        writeBytes(target, kHandWritten);
        QVERIFY(QDir().mkpath(configFolder()));
        if (throughLink)
            QVERIFY(QFile::link(target, profile()));
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup));

        std::string reason;
        QVERIFY(!platform::WriteProfileSection("Settings", {{"port", "3"}}, &reason));

        QCOMPARE(reason, profile().toStdString() + ": is read-only");
        QCOMPARE(readFile(target), kHandWritten);
        QCOMPARE(modeOf(target), mode_t(0440));
        QCOMPARE(QFileInfo(profile()).isSymLink(), throughLink);
        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 2);
    }

    // A profile linked into a dotfile folder stays a link; the file it points
    // to is replaced whole, keeping its mode.
    void linkedProfileKeepsItsLink_data()
    {
        QTest::addColumn<QString>("link");  // what the profile's link says
        QTest::addColumn<bool>("exists");   // whether the file it points to exists
        QTest::newRow("absolute") << "<tmp>/dotfiles/avrellash.INI" << true;
        QTest::newRow("relative") << "../dotfiles/avrellash.INI" << true;
        QTest::newRow("chain of links") << "<tmp>/dotfiles/current.INI" << true;
        QTest::newRow("dangling") << "../dotfiles/avrellash.INI" << false;
    }
    void linkedProfileKeepsItsLink()
    {
        QFETCH(QString, link);
        QFETCH(bool, exists);
        const QString dotfiles = m_dir->filePath("dotfiles");
        const QString target = dotfiles + "/avrellash.INI";
        QVERIFY(QDir().mkpath(dotfiles));
        QVERIFY(QDir().mkpath(configFolder()));
        if (exists) {
            writeBytes(target, kHandWritten);
            QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        // A relative link inside the dotfiles folder; the "chain of links" row reaches
        // avrellash.INI through it.
        QVERIFY(QFile::link("avrellash.INI", dotfiles + "/current.INI"));
        link.replace("<tmp>", m_dir->path());
        // symlink stores the row's text exactly, relative paths included, and readlinkText
        // compares against it later.
        QCOMPARE(symlink(QFile::encodeName(link).constData(), QFile::encodeName(profile()).constData()), 0);

        QVERIFY(platform::WriteProfileSection("Settings", {{"port", "7"}, {"path", "/fw/card.bin"}}));

        QVERIFY(QFileInfo(profile()).isSymLink());
        QCOMPARE(readlinkText(profile()), link);
        QVERIFY(!QFileInfo(target).isSymLink());
        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 7);
        QCOMPARE(platform::GetProfileString("Settings", "path"), std::string("/fw/card.bin"));
        if (exists) {
            QCOMPARE(modeOf(target), mode_t(0644));
            QVERIFY(readFile(target).startsWith("; written by hand\n[Ports]\n"));
        }
        QCOMPARE(folderEntries(dotfiles), QStringList({"avrellash.INI", "current.INI"}));
    }

    // Two instances saving at the same moment: each save is one whole
    // read-modify-write, so no key of either is lost and the settings of one
    // are never mixed with the other's.
    void concurrentSavesLoseNothing()
    {
        constexpr int kSaves = 40;
        QVERIFY(QDir().mkpath(configFolder()));
        int go[2];
        QCOMPARE(pipe(go), 0);
        std::vector<pid_t> children;
        for (char who : {'a', 'b'}) {
            pid_t child = fork();
            QVERIFY(child != -1);
            if (child == 0) {
                ::close(go[1]);
                char byte;
                // Both children block here until the parent closes the write end and read returns
                // 0. A read interrupted by a signal is retried.
                while (read(go[0], &byte, 1) == -1 && errno == EINTR) {
                }
                bool ok = true;
                for (int i = 0; i < kSaves; ++i) {
                    const std::string mine(1, who);
                    // The save comes before "&& ok", so every save runs even after one fails.
                    ok = platform::WriteProfileSection("Settings", {{"port", mine}, {"mode", mine}, {"ip0", mine},
                                                                    {"path", mine + ".bin"},
                                                                    {mine + std::to_string(i), "1"}}) && ok;
                }
                // _exit ends the child without running the exit handlers and destructors it shares
                // with the parent's copy.
                _exit(ok ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);  // both start now
        for (pid_t child : children) {
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const std::string last = platform::GetProfileString("Settings", "port");
        QVERIFY(last == "a" || last == "b");
        QCOMPARE(platform::GetProfileString("Settings", "mode"), last);
        QCOMPARE(platform::GetProfileString("Settings", "ip0"), last);
        QCOMPARE(platform::GetProfileString("Settings", "path"), last + ".bin");
        for (char who : {'a', 'b'}) {
            for (int i = 0; i < kSaves; ++i)
                QVERIFY2(platform::GetProfileInt("Settings", std::string(1, who) + std::to_string(i), 0) == 1,
                         qPrintable(QString("%1%2 lost").arg(who).arg(i)));
        }
        QCOMPARE(folderEntries(configFolder()), QStringList({".test_profile.INI.lock", "test_profile.INI"}));
    }

    // A save killed at any moment leaves the previous profile or the new one,
    // whole; what it left behind goes at the next save.
    void killedSaveLeavesAWholeProfile()
    {
        QVERIFY(QDir().mkpath(configFolder()));
        // The 256 KiB value makes each save long enough for a kill to land in the middle of one.
        const std::string padding(256 * 1024, 'p');
        // Each of 12 rounds lets a child save in an endless loop, then kills it and checks that
        // the profile on disk is one whole generation.
        for (int round = 0; round < 12; ++round) {
            pid_t child = fork();
            QVERIFY(child != -1);
            if (child == 0) {
                for (int generation = 0;; ++generation) {
                    const std::string g = std::to_string(generation);
                    platform::WriteProfileSection("Settings", {{"port", g}, {"mode", g}, {"padding", padding},
                                                               {"path", g + ".bin"}});
                }
            }
            // The delay is 20000 + (7919 × round) % 60000 µs, so between 20 and 80 ms: round 0
            // waits 20000, round 1 waits 27919, round 8 waits 23352.
            usleep(static_cast<useconds_t>(20000 + 7919 * round % 60000));
            kill(child, SIGKILL);
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);

            // A child killed before its first save finished leaves no profile, so there is nothing
            // to check.
            if (!QFileInfo::exists(profile()))
                continue;
            // port, mode, path and the whole padding must all belong to the same generation.
            const std::string g = platform::GetProfileString("Settings", "port");
            QVERIFY(!g.empty());
            QCOMPARE(platform::GetProfileString("Settings", "mode"), g);
            QCOMPARE(platform::GetProfileString("Settings", "path"), g + ".bin");
            QCOMPARE(platform::GetProfileString("Settings", "padding"), padding);
        }
        // The next save removes whatever the killed saves left, leaving only the lock file and the
        // profile.
        QVERIFY(platform::WriteProfileInt("Settings", "port", 1));
        QCOMPARE(folderEntries(configFolder()), QStringList({".test_profile.INI.lock", "test_profile.INI"}));
    }
};

QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
