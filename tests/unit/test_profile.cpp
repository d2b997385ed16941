// The profile store on real files, with the configuration home pointed at a
// temporary folder for each test.
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <sys/stat.h>

#include "platform/profile.h"
#include "tests/support/testsupport.h"

namespace {

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    if (!writeFile(path, bytes))
        qFatal("cannot write %s", qPrintable(path));
}

QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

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

}  // namespace

class TestProfile : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedXdg;
    QByteArray m_savedHome;

    QString configFolder() const { return m_dir->filePath("config"); }
    QString profile() const { return QString::fromStdString(platform::profilePath().string()); }

private slots:
    void initTestCase()
    {
        m_savedXdg = qgetenv("XDG_CONFIG_HOME");
        m_savedHome = qgetenv("HOME");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        qputenv("XDG_CONFIG_HOME", configFolder().toLocal8Bit());
    }

    void cleanup()
    {
        qputenv("XDG_CONFIG_HOME", m_savedXdg);
        qputenv("HOME", m_savedHome);
        m_dir.reset();
    }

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
        qputenv("HOME", (tmp + "/home").toLocal8Bit());
        if (xdg == "-")
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdg.replace("<tmp>", tmp).toLocal8Bit());

        QCOMPARE(profile(), expected.replace("<tmp>", tmp));
    }

    void textRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("Windows path") << QByteArray(R"(C:\fw\card.bin)");
        QTest::newRow("placeholder") << QByteArray(R"(\no file selected\)");
        QTest::newRow("spaces at both ends") << QByteArray("  padded name.bin  ");
        QTest::newRow("INI punctuation") << QByteArray("a=b;c#d [e]");
        QTest::newRow("quotes") << QByteArray("\"quoted\"");
        QTest::newRow("UTF-8") << QByteArray("/home/op/Z\xc3\xbcrich/\xe3\x83\x95.bin");
        QTest::newRow("empty") << QByteArray();
    }
    void textRoundTrip()
    {
        QFETCH(QByteArray, value);

        QVERIFY(platform::WriteProfileString("Settings", "path", value.toStdString()));

        QCOMPARE(QByteArray::fromStdString(platform::GetProfileString("Settings", "path")), value);
        QCOMPARE(readFile(profile()), "[Settings]\npath=" + value + "\n");
    }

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
        if (!file.isNull())
            writeBytes(profile(), file);

        QCOMPARE(platform::GetProfileInt("Settings", "port", 42), expected);
    }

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
                                               "Mode =1\n"
                                               "ip0=10\n"
                                               "type=1\n"
                                               "path=/fw/card.bin\n"
                                               "\n"
                                               "[Other]\n"
                                               "type=7\n"));
        QCOMPARE(platform::GetProfileString("Ports", "COM1"), std::string("/dev/ttyUSB0"));
        QCOMPARE(platform::GetProfileInt("Other", "type", 0), 7);
    }

    void malformedFileGivesDefaults_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("saved");  // after writing port 3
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

    void unreadableProfileIsLeftAlone()
    {
        // A folder where the file should be: cannot be read, must not be replaced.
        QVERIFY(QDir().mkpath(profile()));
        writeBytes(profile() + "/inside", "kept");

        QCOMPARE(platform::GetProfileInt("Settings", "port", 0), 0);
        QCOMPARE(platform::GetProfileString("Settings", "path"), std::string());
        QVERIFY(!platform::WriteProfileInt("Settings", "port", 3));

        QVERIFY(QFileInfo(profile()).isDir());
        QCOMPARE(readFile(profile() + "/inside"), QByteArray("kept"));
        QCOMPARE(folderEntries(configFolder()), QStringList{"test_profile.INI"});
    }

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

    void failedSaveKeepsPreviousProfile()
    {
        writeBytes(profile(), kHandWritten);
        std::string longPath(4096, 'p');
        longPath += ".bin";
        {
            FileSizeLimit limit(kHandWritten.size() + 100);
            QVERIFY(!platform::WriteProfileString("Settings", "path", longPath));
        }

        QCOMPARE(readFile(profile()), kHandWritten);
        QCOMPARE(folderEntries(configFolder()), QStringList{"test_profile.INI"});
        QVERIFY(platform::WriteProfileString("Settings", "path", longPath));
        QCOMPARE(platform::GetProfileString("Settings", "path"), longPath);
    }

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
};

QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
