#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/settings.h"
#include "offline/download.h"
#include "offline/engine.h"
#include "offline/folders.h"
#include "offline/links.h"
#include "offline/monitor.h"
#include "offline/rwlock.h"

#include "temp_workdir.h"

namespace karuv::offline {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(OfflineLinks, PrivateAddresses) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.3.4", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"8.8.8.8", false},
      // Shared address space, 100.64.0.0/10 (cloud metadata at 100.100.100.200).
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.100.100.200", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      // Protocol assignments, 192.0.0.0/24: all but the two anycast addresses.
      {"192.0.0.1", true},
      {"192.0.0.8", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.0.170", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.0.2.1", true},
      {"192.31.196.1", false},
      {"192.52.193.1", false},
      {"192.175.48.1", false},
      // Benchmarking, 198.18.0.0/15, and the documentation blocks.
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"203.0.113.7", true},
      {"203.0.114.0", false},
      // Multicast, reserved and broadcast.
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"100::1", true},
      {"5f00::1", true},
      {"1fff:ffff::1", true},
      {"4000::1", true},
      {"2000::1", false},
      {"2606:4700::1111", false},
      {"3ffe:ffff::1", false},
      {"3fff::1", true},
      {"3fff:0fff::1", true},
      {"3fff:1000::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      // Protocol assignments, 2001::/23, with their global exceptions.
      {"2001:2::1", true},
      {"2001:10::1", true},
      {"2001:1::1", false},
      {"2001:1::3", false},
      {"2001:1::4", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:4:113::1", true},
      {"2001:20::1", false},
      {"2001:30::1", false},
      {"2001:40::1", true},
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      // IPv4 carried inside IPv6 counts as that IPv4 address.
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.100.100.200", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:808:808", true},
      {"::127.0.0.1", true},
      {"::10.1.2.3", true},
      {"::8.8.8.8", false},
      {"::ffff:0:0", true},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::198.18.0.1", true},
      {"64:ff9b:1::7f00:1", true},
      {"64:ff9b:1::808:808", true},
      {"2002:7f00:1::", true},
      {"2002:c0a8:0101::1", true},
      {"2002:808:808::1", false},
      {"2002:e000:1::1", true},
      {"2003:7f00:1::", false},
      // Teredo: the server's address, then the client's stored inverted.
      {"2001:0:808:808::f7f7:f7f7", false},
      {"2001:0:808:808::80ff:fffe", true},
      {"2001:0:a00:1::f7f7:f7f7", true},
      {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateAddress(c.ip), c.priv) << c.ip;
}

TEST(OfflineLinks, SchemesAndHosts) {
  struct Case {
    const char* line;
    bool allow;
    const char* err;  // "" when accepted
  } cases[] = {
      {"http://8.8.8.8/a", false, ""},
      {"HTTPS://8.8.8.8/a", false, ""},
      {"ftp://8.8.8.8/a", false, ""},
      {"sftp://8.8.8.8/a", false, ""},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", false, ""},
      {"file:///etc/passwd", false, kErrScheme},
      {"data:text/plain,x", false, kErrScheme},
      {"http://", false, kErrScheme},
      {"no link at all", false, kErrScheme},
      {"http://127.0.0.1/a", false, kErrPrivate},
      {"http://127.0.0.1/a", true, ""},
      {"http://[::ffff:10.0.0.1]/a", false, kErrPrivate},
      {"http://0x7f000001/a", false, kErrPrivate},
      {"http://localhost:6800/jsonrpc", false, kErrPrivate},
      {"http://no-such-host.invalid/a", false, kErrPrivate},
      {"http://no-such-host.invalid/a", true, ""},
      {"http://[::127.0.0.1]/a", false, kErrPrivate},
      {"http://[64:ff9b::7f00:1]/a", false, kErrPrivate},
      {"http://[2002:a00:1::1]/a", false, kErrPrivate},
      {"http://100.100.100.200/latest/meta-data/", false, kErrPrivate},
      {"http://[fec0::1]/a", false, kErrPrivate},
      {"http://[ff02::1]/a", false, kErrPrivate},
      {"http://255.255.255.255/a", false, kErrPrivate},
      // Raw Chinese in a path is sent percent-encoded; the host is judged all the same.
      {"http://8.8.8.8/资料/报告.pdf", false, ""},
      {"http://127.0.0.1/资料/报告.pdf", false, kErrPrivate},
      {"http://例子.invalid/a", false, kErrPrivate},
      // The trackers, sources and peers of a magnet link are hosts the engine opens.
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=udp%3A%2F%2F8.8.8.8%3A6969", false, ""},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=8.8.8.8:6881&x.pe=%5B2606:4700::1111%5D:6881",
       false, ""},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce",
       false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http://127.0.0.1:6969/announce", true, ""},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=udp://8.8.8.8:1&tr.1=udp://%5B::1%5D:1", false,
       kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&xs=http://10.0.0.5/a.torrent", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&AS=http://localhost/a", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&ws=http://%5B::ffff:192.168.0.1%5D/f", false,
       kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=127.0.0.1:6881", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=%5B::1%5D:6881", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe.2=tracker.nowhere.invalid:1", false,
       kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=nohost", false, kErrScheme},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=udp://224.0.0.1:6969", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=100.64.0.1:6881", false, kErrPrivate},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=%5B64:ff9b:1::7f00:1%5D:6881", false,
       kErrPrivate},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(CheckLink(c.line, c.allow, &err), std::string(c.err).empty()) << c.line;
    EXPECT_EQ(err, c.err) << c.line;
  }
}

TEST(OfflineNames, ValidateFileName) {
  EXPECT_TRUE(ValidateFileName("movie.mkv"));
  EXPECT_TRUE(ValidateFileName(std::string(255, 'a')));
  EXPECT_FALSE(ValidateFileName(std::string(256, 'a')));
  EXPECT_FALSE(ValidateFileName(""));
  EXPECT_FALSE(ValidateFileName("ends with blank "));
  for (char c : std::string("\\?*<\":>/|")) EXPECT_FALSE(ValidateFileName(std::string("a") + c + "b")) << c;
}

TEST(OfflineStatus, EveryKeyInOrderWhateverTheEngineSent) {
  json::value engine = json::parse(R"({"status":"active","gid":"g1","totalLength":"10","extra":"x",
      "files":[{"index":"1","path":"/d/a","selected":"true","uris":[{"uri":"http://h/a","status":"used"}]}],
      "bittorrent":{"mode":"multi","creationDate":123,"announceList":[["u1"],["u2",5]],"info":{"name":"pack"}}})");
  const json::object st = NormaliseStatus(engine);
  EXPECT_EQ(core::JsonEncode(st),
            R"({"gid":"g1","status":"active","totalLength":"10","completedLength":"","uploadLength":"",)"
            R"("bitfield":"","downloadSpeed":"","uploadSpeed":"","infoHash":"","numSeeders":"","seeder":"",)"
            R"("pieceLength":"","numPieces":"","connections":"","errorCode":"","errorMessage":"",)"
            R"("followedBy":null,"belongsTo":"","dir":"","files":[{"index":"1","path":"/d/a","length":"",)"
            R"("completedLength":"","selected":"true","uris":[{"uri":"http://h/a","status":"used"}]}],)"
            R"("bittorrent":{"announceList":[["u1"],["u2"]],"comment":"","creationDate":123,"mode":"multi",)"
            R"("info":{"name":"pack"}}})");
  EXPECT_EQ(TorrentMode(st), "multi");
  ASSERT_EQ(StatusFiles(st).size(), 1u);
  EXPECT_TRUE(StatusFiles(st)[0].selected);
  // The stored form reads back as the same record; no text is no record.
  EXPECT_EQ(core::JsonEncode(*ParseStatus(core::JsonEncode(st))), core::JsonEncode(st));
  EXPECT_FALSE(ParseStatus(""));
  EXPECT_FALSE(ParseStatus("[1]"));
  EXPECT_EQ(core::JsonEncode(EmptyStatus().at("bittorrent")),
            R"({"announceList":null,"comment":"","creationDate":0,"mode":"","info":{"name":""}})");
  EXPECT_TRUE(FollowedBy(NormaliseStatus(json::parse(R"({"followedBy":["a","b"]})"))) ==
              (std::vector<std::string>{"a", "b"}));
}

TEST(OfflineStatus, WordsToNumbers) {
  const char* words[] = {"waiting", "active", "paused", "error", "complete", "removed", "seeding", ""};
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 6};
  for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(GetStatus(words[i]), want[i]) << words[i];
}

TEST(OfflineEngine, EndpointAndMaskedAddress) {
  std::string out;
  ASSERT_TRUE(RpcEndpoint("http://127.0.0.1:6800", &out));
  EXPECT_EQ(out, "http://127.0.0.1:6800/jsonrpc");
  ASSERT_TRUE(RpcEndpoint("https://h.example/rpc?x=1", &out));
  EXPECT_EQ(out, "https://h.example/jsonrpc?x=1");
  ASSERT_TRUE(RpcEndpoint("wss://u:p@h.example:443/", &out));
  EXPECT_EQ(out, "wss://u:p@h.example:443/jsonrpc");
  EXPECT_FALSE(RpcEndpoint("not a url", &out));
  EXPECT_EQ(MaskedRpcUrl("http://user:secret@127.0.0.1:6800/jsonrpc"), "http://***@127.0.0.1:6800/jsonrpc");
  EXPECT_EQ(MaskedRpcUrl("ws://127.0.0.1:6800/jsonrpc"), "ws://127.0.0.1:6800/jsonrpc");
  EXPECT_EQ(MaskedRpcUrl("::bad user:pw@x"), "***");
}

class OfflineFolders : public ::testing::Test {
 protected:
  void SetRoot(const std::string& root) {
    fs::create_directories("conf");
    json::object o;
    o[kKeyTmpDir] = root;
    ASSERT_TRUE(core::WriteFile(core::kSettingsPath, core::JsonEncode(o), nullptr));
  }
  testutil::TempWorkdir workdir_{"offline"};
};

TEST_F(OfflineFolders, OnlyDirectChildrenOfDownloadtmpAreTouched) {
  const std::string root = workdir_.dir() + "/aria";
  SetRoot(root + "/");
  const std::string ok = root + "/downloadtmp/123";
  fs::create_directories(ok + "/sub");
  EXPECT_TRUE(IsDownloadFolder(ok));
  for (const std::string& bad : {root + "/downloadtmp", root + "/downloadtmp/", root + "/downloadtmp/..",
                                 root + "/downloadtmp/1/2", root + "/other/1", workdir_.dir(), std::string()}) {
    EXPECT_FALSE(IsDownloadFolder(bad)) << bad;
  }
  std::string err;
  EXPECT_FALSE(RemoveDownloadFolder(workdir_.dir() + "/conf", &err));
  EXPECT_EQ(err, kErrDownloadDir);
  EXPECT_TRUE(fs::exists("conf"));
  // A link in place of downloadtmp is not followed.
  const std::string other = workdir_.dir() + "/elsewhere";
  fs::create_directories(other + "/downloadtmp/9");
  fs::create_directories(workdir_.dir() + "/linked");
  fs::create_directory_symlink(other + "/downloadtmp", workdir_.dir() + "/linked/downloadtmp");
  SetRoot(workdir_.dir() + "/linked");
  EXPECT_LT(OpenDownloadFolder(workdir_.dir() + "/linked/downloadtmp/9"), 0);
  EXPECT_FALSE(RemoveDownloadFolder(workdir_.dir() + "/linked/downloadtmp/9", &err));
  EXPECT_TRUE(fs::exists(other + "/downloadtmp/9"));
  SetRoot(root);
  EXPECT_TRUE(RemoveDownloadFolder(ok, &err)) << err;
  EXPECT_FALSE(fs::exists(ok));
  EXPECT_TRUE(RemoveDownloadFolder(ok, &err)) << "a folder that is gone counts as removed";
  for (const char* r : {"", "relative", "/a/./b", "/a/../b"}) {
    SetRoot(r);
    std::string got;
    EXPECT_FALSE(DownloadRoot(&got)) << r;
  }
}

TEST(OfflineLock, AWaitingWriterGoesBeforeNewReaders) {
  RwLock lock;
  std::shared_lock<RwLock> first(lock);
  std::atomic<bool> writer_in{false};
  std::atomic<bool> late_reader_in{false};
  std::thread writer([&] {
    std::unique_lock<RwLock> w(lock);
    writer_in = true;
    EXPECT_FALSE(late_reader_in.load());
  });
  while (lock.writers_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread reader([&] {
    std::shared_lock<RwLock> r(lock);
    late_reader_in = true;
    EXPECT_TRUE(writer_in.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(late_reader_in.load());
  first.unlock();
  writer.join();
  reader.join();
}

}  // namespace
}  // namespace karuv::offline
