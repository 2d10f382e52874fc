/*
 * Checks how client addresses become keys and how they are matched against networks. ClientKey
 * reduces an address to a text key, NetworkKeys derives the wider networks from such a key, and
 * ParseNetwork feeds both InNetwork and the trusted proxy list. That list is shared by the whole
 * process, so the test that changes it empties it again.
 */
#include "http/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karuv::http {
namespace {

namespace ip = boost::asio::ip;

// One IPv6 client can usually pick among all addresses of its /64, so these share a key. An IPv4
// address mapped into IPv6 gets the plain IPv4 key, and text that is no address is its own key.
TEST(ClientKeyTest, IPv4AsItIsIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientKey(std::string_view(c.address)), c.key) << c.address;
  EXPECT_EQ(ClientKey(ip::make_address("2001:db8:1:2::9")), ClientKey(std::string_view("2001:db8:1:2:ffff::1")));
  EXPECT_NE(ClientKey(ip::make_address("2001:db8:1:2::9")), ClientKey(std::string_view("2001:db8:1:3::9")));
}

// A /56 keeps the upper byte of the fourth group: 2ff becomes 200, and ff becomes 0 and vanishes
// from the text. Keys that aren't IPv6 networks give an empty list, whatever their ending.
TEST(ClientKeyTest, AnIPv6KeyLiesInItsSlash56AndSlash48) {
  struct Case {
    const char* key;
    std::vector<std::string> networks;
  } cases[] = {
      {"2001:db8:1:2ff::/64", {"2001:db8:1:200::/56", "2001:db8:1::/48"}},
      {"2001:db8:1:ff::/64", {"2001:db8:1::/56", "2001:db8:1::/48"}},
      {"2001:db8:ffff:ffff::/64", {"2001:db8:ffff:ff00::/56", "2001:db8:ffff::/48"}},
      {"192.0.2.7", {}},
      {"not an address/64", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NetworkKeys(c.key), c.networks) << c.key;
  // Every /64 of one /56 has the same networks.
  EXPECT_EQ(NetworkKeys(ClientKey(std::string_view("2001:db8:1:200::1"))),
            NetworkKeys(ClientKey(std::string_view("2001:db8:1:2ff:1::1"))));
}

TEST(NetworkTest, ParsesAndMatches) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},        {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},          {"192.0.2.7", "192.0.2.8", false},
      {"fd00::/8", "fd12:3456::1", true},        {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},   {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    Network n;
    ASSERT_TRUE(ParseNetwork(c.network, &n)) << c.network;
    EXPECT_EQ(InNetwork(ip::make_address(c.address), n), c.inside) << c.network << " " << c.address;
  }
  Network n;
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "host.example"}) {
    EXPECT_FALSE(ParseNetwork(bad, &n)) << bad;
  }
}

TEST(TrustedProxiesTest, LoopbackAlwaysAndTheListReplacedWhole) {
  EXPECT_TRUE(IsTrustedProxy(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(IsTrustedProxy(ip::make_address("::1")));
  EXPECT_FALSE(IsTrustedProxy(ip::make_address("172.17.0.2")));
  Network n;
  ASSERT_TRUE(ParseNetwork("172.17.0.0/16", &n));
  SetTrustedProxies({n});
  EXPECT_TRUE(IsTrustedProxy(ip::make_address("172.17.0.2")));
  // Loopback stays trusted with an empty list, and other tests in this process find no leftovers.
  SetTrustedProxies({});
  EXPECT_FALSE(IsTrustedProxy(ip::make_address("172.17.0.2")));
  EXPECT_TRUE(IsTrustedProxy(ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace karuv::http
