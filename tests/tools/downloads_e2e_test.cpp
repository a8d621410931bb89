// Downloads through the whole gateway: gwclient lists the Download folder of
// the built kelvanor (started by the watchdog's request, with the simulated
// upper system behind it) and fetches files and their twins in blocks under
// each cipher, several at once on one connection, and a client that goes
// away in the middle of a file leaves the gateway serving the next one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/tools/downloads_fixture_test.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

class DownloadsE2E : public DownloadsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDeployment());
    fs::create_directories(dir_ / "Download" / "sub");
    fs::create_directories(dir_ / "out");
    files_ = {{"a.exe", Pattern(10000, 1)},
              {"sub/b.dat", Pattern(8192, 2)},
              {"empty.txt", ""},
              {"big.bin", Pattern(4096 * 300, 3)},
              {"文件.txt", Pattern(1001, 4)}};
    for (const auto& [rel, bytes] : files_) test::WriteFile(dir_ / "Download" / rel, bytes);
    test::WriteFile(dir_ / "secret", "outside the download folder");
    // One listener; downloads allowed at every hour of every day.
    ASSERT_NO_FATAL_FAILURE(StartAll("downloads.ini", {"下载原始文件=1"}));
  }

  ClientRun Client(const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(dir_.str()));
    QStringList all = args;
    all << "--port" << QString::number(listenPort_) << "--deploy" << QString::fromStdString(deploy_) << "--timeout"
        << "20";
    return RunClient(p, all);
  }

  std::string Out(const std::string& name) { return test::ReadFile(dir_ / "out" / name); }

  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(DownloadsE2E, ListAndDownloadUnderEachCipher) {
  const ClientRun list = Client({"list"});
  ASSERT_EQ(list.exit, 0) << list.err;
  // Plain files only, in byte order of their GBK names, three levels.
  std::vector<std::string> paths;
  for (size_t at = 0; at < list.out.size();) {
    const size_t end = list.out.find('\n', at);
    const std::string row = list.out.substr(at, end - at);
    paths.push_back(row.substr(0, row.find('|')));
    at = end + 1;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.exe", "big.bin", "empty.txt", "sub\\b.dat", "文件.txt"})) << list.out;
  EXPECT_NE(list.out.find("a.exe|10000|"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("sub\\b.dat|8192|"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("empty.txt|0|"), std::string::npos) << list.out;

  for (const char* cipher : {"0", "1", "2"}) {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    // Four files at once on one connection.
    const ClientRun r = Client({"download", "--cipher", cipher, "--out", QString::fromStdString((dir_ / "out").string()),
                          "--file", "a.exe", "--file", "sub\\b.dat", "--file", "empty.txt", "--file", "文件.txt"});
    ASSERT_EQ(r.exit, 0) << "cipher " << cipher << ": " << r.out << r.err;
    EXPECT_EQ(Out("a.exe"), files_[0].second) << cipher;
    EXPECT_EQ(Out("b.dat"), files_[1].second) << cipher;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "empty.txt")) << cipher;
    EXPECT_EQ(Out("empty.txt"), "") << cipher;
    EXPECT_EQ(Out("文件.txt"), files_[4].second) << cipher;
    EXPECT_NE(r.out.find("a.exe: 10000 bytes in 3 blocks, size checked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sub\\b.dat: 8192 bytes in 3 blocks, size checked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("empty.txt: 0 bytes in 1 blocks, size checked"), std::string::npos) << r.out;
  }
}

TEST_F(DownloadsE2E, TwinsMadeAtTheStartInflateToTheirFiles) {
  // The start makes them on a thread of its own; each appears whole.
  for (const char* twin : {"a.exe.Zzip", "sub/b.dat.Zzip", "big.bin.Zzip", "empty.txt.Zzip"})
    ASSERT_TRUE(test::PollUntil([&] { return fs::exists(dir_ / "Download" / twin); })) << twin;
  for (const char* cipher : {"0", "1"}) {
    const ClientRun r = Client({"download", "--twin", "--cipher", cipher, "--out",
                          QString::fromStdString((dir_ / "out").string()), "--file", "a.exe", "--file", "sub\\b.dat",
                          "--file", "empty.txt"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(Out("a.exe"), files_[0].second);
    EXPECT_EQ(Out("b.dat"), files_[1].second);
    EXPECT_EQ(Out("empty.txt"), "");
    EXPECT_NE(r.out.find("inflated to 10000 bytes, size checked"), std::string::npos) << r.out;
  }
}

TEST_F(DownloadsE2E, PathsOutsideTheFolderGetTheEmptyBlock) {
  for (const char* path : {"..\\secret", "../secret", "/etc/passwd", "C:\\secret", "sub", "missing.exe"}) {
    const ClientRun r = Client({"download", "--file", path});
    EXPECT_EQ(r.exit, 3) << path << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("nothing arrived"), std::string::npos) << path << ": " << r.out;
  }
}

TEST_F(DownloadsE2E, AClientGoneMidFileLeavesTheGatewayServingTheNext) {
  const ClientRun gone = Client({"download", "--file", "big.bin", "--close-after", "3"});
  ASSERT_EQ(gone.exit, 0) << gone.err;
  EXPECT_NE(gone.out.find("closed after 3 blocks"), std::string::npos) << gone.out;
  // The next client most likely takes the same slot; it gets its own two
  // files whole and nothing of the abandoned one.
  const ClientRun next = Client({"download", "--out", QString::fromStdString((dir_ / "out").string()), "--file", "a.exe",
                           "--file", "big.bin"});
  ASSERT_EQ(next.exit, 0) << next.out << next.err;
  EXPECT_EQ(Out("a.exe"), files_[0].second);
  EXPECT_EQ(Out("big.bin"), files_[3].second);
  EXPECT_NE(next.out.find("big.bin: 1228800 bytes in 301 blocks, size checked"), std::string::npos) << next.out;
  EXPECT_EQ(gateway_.state(), QProcess::Running);
}

}  // namespace
}  // namespace kelv
