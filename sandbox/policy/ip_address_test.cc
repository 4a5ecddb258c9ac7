/*
 * Checks IpAddress from the outside: which texts parse accepts, how to_string writes an address
 * back, and how mapped and unspecified addresses are recognised. The first two tests run over
 * tables, so a new case is one more row, and a failure prints the input it came from.
 */
#include "sandbox/policy/ip_address.h"

#include <gtest/gtest.h>

namespace sandbox::policy {
namespace {

TEST(IpAddress, ParsesStrictForms) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"010.0.0.1", false},  // leading zero
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"", false},
      {"::1", true},
      {"::", true},
      {"FE80::1", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::ffff:01.2.3.4", false},
      {"fe80::1%eth0", false},  // zone id
      {"[::1]", false},
      {"12345::", false},
      {"a:b:c", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IpAddress::parse(c.text).has_value(), c.valid) << c.text;
  // The explicit length of 8 keeps the NUL after the seven visible characters inside the view; a
  // view made from the literal alone would end before it.
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0", 8)).has_value());
  // Far longer than an address can be, so parse has to refuse it before copying into its fixed
  // buffer.
  EXPECT_FALSE(IpAddress::parse(std::string(100, '1')).has_value());
}

TEST(IpAddress, TextFormFollowsRfc5952) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::1.2.3.4", "::102:304"},                        // not mapped: plain groups
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"fe80::", "fe80::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
  };
  for (const Case& c : cases) {
    const auto address = IpAddress::parse(c.input);
    // Stops the test here, since the next line dereferences the address.
    ASSERT_TRUE(address) << c.input;
    EXPECT_EQ(address->to_string(), c.text) << c.input;
  }
}

TEST(IpAddress, MappedAndUnspecified) {
  const IpAddress mapped = *IpAddress::parse("::ffff:127.0.0.1");
  EXPECT_FALSE(mapped.is_v4());
  EXPECT_EQ(mapped.unmapped(), *IpAddress::parse("127.0.0.1"));
  // The same IPv4 tail, but with zeros where the mapped prefix has ffff, so it must stay an IPv6
  // address.
  const IpAddress compatible = *IpAddress::parse("::127.0.0.1");
  EXPECT_EQ(compatible.unmapped(), compatible);

  for (const char* text : {"0.0.0.0", "::", "::ffff:0.0.0.0"})
    EXPECT_TRUE(IpAddress::parse(text)->is_unspecified()) << text;
  // One nonzero byte at the end is enough, in the mapped form too; loopback is not unspecified.
  for (const char* text : {"0.0.0.1", "::1", "::ffff:0.0.0.1", "127.0.0.1"})
    EXPECT_FALSE(IpAddress::parse(text)->is_unspecified()) << text;
}

}  // namespace
}  // namespace sandbox::policy
