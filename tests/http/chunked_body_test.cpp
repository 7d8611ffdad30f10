/*
 * Feeds a chunked-body decoder the same bytes divided in different ways and compares what it
 * reports. One run of decode follows a list of cut positions and condenses the result into a
 * Verdict; decodeAllWays repeats that for one read, for single bytes and for two-part splits, so a
 * table entry tests the state kept between reads as well as the grammar. Table bodies are followed
 * by the start of another request, which shows where the decoder stops. The remaining tests cover
 * bodies cut short, the counts after each read, and a chunk far larger than what arrives.
 */
#include "http/chunked_body.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace fenwarp::http {
namespace {

using namespace std::string_literals;

// needMore stands for a decoder that reports neither done() nor failed(); decode arrives at it by
// elimination.
enum class Outcome { needMore, done, failed };

// Tests compare these names instead of the enumerators so that a failed expectation prints a word.
const char* nameOf(Outcome o) {
  switch (o) {
    case Outcome::needMore:
      return "needMore";
    case Outcome::done:
      return "done";
    case Outcome::failed:
      return "failed";
  }
  return "?";
}

// What a decoder said after all the reads of a body.
struct Verdict {
  Outcome outcome = Outcome::needMore;
  std::size_t used = 0;  // bytes used in all
  // Chunk data alone, without framing: "5\r\nhello\r\n0\r\n\r\n" gives used = 15 and data = 5.
  std::uint64_t data = 0;
  // With all fields compared, two ways of reading agree only if they also stop at the same byte,
  // even when both fail.
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << nameOf(v.outcome) << ", " << v.used << " bytes used, " << v.data << " of data";
}

// Decodes `bytes` as they arrive in reads ending at `cuts` (and at the end), each read given
// what the ones before left unused.
Verdict decode(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  ChunkedBody body;
  // Each read starts here and not at the previous cut, so bytes left unused are offered again.
  std::size_t used = 0;
  auto read = [&](std::size_t end) {
    // Once the body has ended or failed, later reads are skipped and used stays where the decoder
    // stopped.
    if (body.done() || body.failed()) {
      return;
    }
    // Cuts must ascend. As long as feed takes no more than it is given, used never passes an
    // earlier end, and this unsigned subtraction cannot wrap.
    std::size_t n = body.feed(bytes.substr(used, end - used));
    EXPECT_LE(n, end - used);
    // Until the body ends, every byte belongs to it: nothing waits in the caller's buffer.
    if (!body.done() && !body.failed()) {
      EXPECT_EQ(n, end - used);
    }
    used += n;
  };
  for (std::size_t cut : cuts) {
    read(cut);
  }
  // Empty when the last cut is already the full size, which also tries feed with no bytes.
  read(bytes.size());
  Outcome outcome = body.done()     ? Outcome::done
                    : body.failed() ? Outcome::failed
                                    : Outcome::needMore;
  return {outcome, used, body.dataBytes()};
}

// Decodes `bytes` in one read, one byte at a time and in every split into two reads: all
// must agree. Returns the verdict of one read.
Verdict decodeAllWays(std::string_view bytes) {
  const Verdict whole = decode(bytes, {});
  std::vector<std::size_t> everyByte;
  // For "abc" the cuts are 1 and 2, and decode's closing read brings the third byte. An empty
  // input gives no cuts.
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    everyByte.push_back(k);
  }
  EXPECT_EQ(decode(bytes, everyByte), whole) << "byte by byte";
  // Both ends count: k = 0 puts an empty read before the input, and k = size offers one after it
  // if the body is still open.
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    const Verdict split = decode(bytes, {k});
    if (split != whole) {
      ADD_FAILURE() << "split at " << k << ": " << split << ", not " << whole;
      // One differing split is enough; going on could print a failure for each later position.
      break;
    }
  }
  return whole;
}

// Follows each table body. A decoder that reads past the end of a body would take some of these
// bytes, and used would exceed the body's size.
const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// data is the sum of the chunk sizes: the entry "chunks" has 4 + 5 + 0xE = 23.
struct Accepted {
  std::string_view what;
  std::string body;
  std::uint64_t data;
};

std::string chars(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

// The long trailers mark out a limit of 4096 bytes that applies to folded values. Blanks around a
// fold count as one, so 2047 + 1 + 2048 makes exactly 4096 and passes. A value of 4097 bytes on a
// single line passes too, even when only an empty line comes before it.
const Accepted accepted[] = {
    {"no chunk", "0\r\n\r\n", 0},
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 5},
    {"hex digits of both cases, leading zeros", "00aB\r\n" + chars(0xab) + "\r\n00\r\n\r\n", 0xab},
    {"many leading zeros", chars(30, '0') + "1\r\nx\r\n0\r\n\r\n", 1},
    {"chunks", "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n", 23},
    {"framing bytes inside data", "6\r\n"s + "\r\n0\r\n\n" + "\r\n0\r\n\r\n", 6},
    {"an extension name", "1;a\r\nx\r\n0\r\n\r\n", 1},
    {"extensions with token values", "1;a=b;c=d;e\r\nx\r\n0\r\n\r\n", 1},
    {"blanks around ; and =", "1 ;\ta\t= b ; c\r\nx\r\n0\r\n\r\n", 1},
    {"blanks before a ; after a name", "1;a ;b\r\nx\r\n0\r\n\r\n", 1},
    {"quoted values", "1;a=\"b c\";d=\"\"\r\nx\r\n0\r\n\r\n", 1},
    {"quoted pairs", "1;a=\"\\\"\\\\\\;\"\r\nx\r\n0\r\n\r\n", 1},
    {"any byte but CR and LF in quotes", "1;a=\"\x01\x7f\xff\t;=\\\x02\"\r\nx\r\n0\r\n\r\n"s, 1},
    {"token characters", "1;!#$%&'*+-.^_`|~=!#$%&'*+-.^_`|~\r\nx\r\n0\r\n\r\n", 1},
    {"an extension on the last chunk", "0;a=\"b\"\r\n\r\n", 0},
    {"trailers", "0\r\nT: x\r\nU:\r\nV:w\r\n\r\n", 0},
    {"a trailer value of any text", "0\r\nT: a \t\x80\xff \"q\" b\r\n\r\n", 0},
    {"a long trailer", "0\r\nT: " + chars(4097) + "\r\n\r\n", 0},
    {"folded trailers", "0\r\nT: a\r\n b\r\n\t \tc\r\nU: d\r\n \r\n\r\n", 0},
    {"a folded value of 4096 bytes",
     "0\r\nT: " + chars(2047) + " \r\n \t" + chars(2048) + "\r\n\r\n", 0},
    {"a folded value after empty lines", "0\r\nT:\r\n \r\n " + chars(4096) + "\r\n \r\n\r\n", 0},
    {"a long value after an empty line", "0\r\nT:\r\n " + chars(4097) + "\r\n\r\n", 0},
    {"Connection trailers as lists",
     "0\r\nConnection: close, ,keep-alive,\r\nproxy-connection: a,\r\n\tb\r\n\r\n", 0},
    {"other fields named alike", "0\r\nConnection-X: a b\r\nContent-Lengths: x\r\n\r\n", 0},
    {"after data", "1\r\nx\r\n0\r\n\r\n", 1},
};

TEST(ChunkedBody, Accepts) {
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.what);
    // The bytes after the body belong to the next request.
    const Verdict v = decodeAllWays(c.body + next);
    // The size must match exactly: a byte more or less would shift the start of the next request.
    EXPECT_EQ(v, (Verdict{Outcome::done, c.body.size(), c.data}));
  }
}

// No expected stopping point is stored; decodeAllWays already requires the same one from each way
// of reading.
struct Refused {
  std::string_view what;
  std::string body;
};

// The size beyond 64 bits is 2^64, which would wrap to 0 and pass for a last chunk if overflow
// went unnoticed. The folded value is one byte over the limit: 2048 + 1 + 2048 = 4097. The NUL
// entry needs its s suffix, since a plain literal would end at the NUL when converted to a string.
const Refused refused[] = {
    {"a size not hexadecimal", "zz\r\nab\r\n0\r\n\r\n"},
    {"a negative size", "-1\r\n\r\n0\r\n\r\n"},
    {"a size with a sign", "+5\r\nhello\r\n0\r\n\r\n"},
    {"a size with 0x", "0x5\r\nhello\r\n0\r\n\r\n"},
    {"no size", "\r\n0\r\n\r\n"},
    {"a size beyond 64 bits", "10000000000000000\r\nab\r\n0\r\n\r\n"},
    {"a blank after the size", "5 \r\nhello\r\n0\r\n\r\n"},
    {"a blank after an extension", "5;a \r\nhello\r\n0\r\n\r\n"},
    {"a blank after a value", "5;a=b \r\nhello\r\n0\r\n\r\n"},
    {"a ; alone", "5;\r\nhello\r\n0\r\n\r\n"},
    {"two ;", "5;;a\r\nhello\r\n0\r\n\r\n"},
    {"no name", "5;=b\r\nhello\r\n0\r\n\r\n"},
    {"no value", "5;a=\r\nhello\r\n0\r\n\r\n"},
    {"a name not a token", "5;a/b\r\nhello\r\n0\r\n\r\n"},
    {"two names", "5;a b\r\nhello\r\n0\r\n\r\n"},
    {"text after a quoted value", "5;a=\"b\"c\r\nhello\r\n0\r\n\r\n"},
    {"a quote after a token", "5;a=b\"c\"\r\nhello\r\n0\r\n\r\n"},
    {"a chunk longer than its size", "3\r\nhello\r\n0\r\n\r\n"},
    {"data not followed by CRLF", "2\r\nab0\r\n\r\n"},
    {"a bare CR after the size", "5\rhello\r\n0\r\n\r\n"},
    {"a size line ended by LF", "5\nhello\r\n0\r\n\r\n"},
    {"data ended by LF", "3\r\nabc\n0\r\n\r\n"},
    {"data ended by CR", "3\r\nabc\r0\r\n\r\n"},
    {"a last chunk ended by LF", "3\r\nabc\r\n0\n\r\n"},
    {"all lines ended by LF", "3\nabc\n0\n\n"},
    {"no chunk, lines ended by LF", "0\n\n"},
    {"a body ended by LF", "0\r\n\n"},
    {"a trailer ended by LF", "0\r\nT: x\n\r\n"},
    {"the last empty line ended by LF", "0;e\r\nT: x\r\n\n"},
    {"a bare CR in a trailer", "0\r\nT: x\ry\r\n\r\n"},
    {"a LF in a quoted extension", "3;a=\"x\ny\"\r\nabc\r\n0\r\n\r\n"},
    {"a CR in a quoted extension", "3;a=\"x\ry\"\r\nabc\r\n0\r\n\r\n"},
    {"a CRLF in a quoted extension", "3;a=\"x\r\ny\"\r\nabc\r\n0\r\n\r\n"},
    {"a quoted LF in a quoted extension", "3;a=\"\\\n\"\r\nabc\r\n0\r\n\r\n"},
    {"a quoted CR in a quoted extension", "3;a=\"\\\r\"\r\nabc\r\n0\r\n\r\n"},
    {"a LF in a quoted extension of the last chunk", "0;a=\"x\ny\"\r\n\r\n"},
    {"a continuation as the first trailer", "0\r\n T: x\r\n\r\n"},
    {"a trailer without a name", "0\r\n: x\r\n\r\n"},
    {"a trailer without a colon", "0\r\nT x\r\n\r\n"},
    {"a trailer name not a token", "0\r\nT(x): y\r\n\r\n"},
    {"a control byte in a trailer", "0\r\nT: a\x01 b\r\n\r\n"},
    {"DEL in a trailer", "0\r\nT: a\x7f\r\n\r\n"},
    {"NUL in a trailer", "0\r\nT: a\0b\r\n\r\n"s},
    {"Content-Length among trailers", "0\r\nContent-Length: 0\r\n\r\n"},
    {"Transfer-Encoding among trailers", "0\r\ntransfer-ENCODING: chunked\r\n\r\n"},
    {"a Connection trailer that is no list", "0\r\nConnection: a b\r\n\r\n"},
    {"a Proxy-Connection trailer that is no list", "0\r\nProxy-Connection: \"a\"\r\n\r\n"},
    {"a Connection trailer folded into no list", "0\r\nConnection: a\r\n b\r\n\r\n"},
    {"a folded value over 4096 bytes",
     "0\r\nT: " + chars(2048) + "\r\n " + chars(2048) + "\r\n\r\n"},
    {"a folded first line over 4096 bytes", "0\r\nT: " + chars(4097) + "\r\n \r\n\r\n"},
    {"a CR not followed by LF at the end", "0\r\n\rx"},
};

TEST(ChunkedBody, Refuses) {
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    const Verdict v = decodeAllWays(c.body + next);
    EXPECT_EQ(nameOf(v.outcome), nameOf(Outcome::failed));
  }
}

// A body cut short waits for more, having used every byte, until it can no longer become
// valid.
TEST(ChunkedBody, WaitsForTheRest) {
  // The prefixes stop in different states, such as after a lone CR, within a quoted pair or in a
  // fold. The last announces 2^64 - 1 bytes, the largest size that fits, which must not be taken
  // for an overflow.
  for (std::string_view prefix :
       {"", "5", "5\r", "5\r\n", "5\r\nhel", "5\r\nhello\r", "5;a=\"x\\", "0\r\nT: x\r\n",
        "0\r\nT: x\r\n ", "0\r\n\r", "FFFFFFFFFFFFFFFF\r\nabc"}) {
    SCOPED_TRACE(prefix);
    // Nothing is appended here, because further bytes could complete or spoil the body.
    const Verdict v = decodeAllWays(prefix);
    EXPECT_EQ(nameOf(v.outcome), nameOf(Outcome::needMore));
    EXPECT_EQ(v.used, prefix.size());
  }
}

// The caller bounds a body by its data bytes and by its bytes on the wire: after every read,
// the decoder has used all bytes received and counted exactly the data among them.
TEST(ChunkedBody, CountsEveryByteAtEveryRead) {
  std::string bytes;
  // One flag for each byte of the input, true for chunk data. The two lambdas extend both
  // containers together, so an index means the same byte in each.
  std::vector<bool> isData;
  auto framing = [&](std::string_view s) {
    bytes += s;
    isData.insert(isData.end(), s.size(), false);
  };
  auto data = [&](std::string_view s) {
    bytes += s;
    isData.insert(isData.end(), s.size(), true);
  };
  // The data pieces hold CR, LF and "0", which would be framing elsewhere, so a decoder that
  // searches for line ends instead of counting goes wrong.
  framing("3;a=\"x\"\r\n");
  data("a\r\n");
  framing("\r\n10\r\n");
  data(chars(16, '\n'));
  framing("\r\n1\r\n");
  data("0");
  framing("\r\n0\r\nT: 1\r\n\r\n");

  std::uint64_t dataSoFar = 0;
  ChunkedBody body;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // A fresh decoder gets the first k bytes at once, while body has had the same k bytes singly.
    // dataSoFar covers just those bytes here, so it is raised only after this check.
    ChunkedBody once;
    EXPECT_EQ(once.feed(std::string_view(bytes).substr(0, k)), k);
    EXPECT_EQ(once.dataBytes(), dataSoFar) << "after " << k << " bytes in one read";
    EXPECT_EQ(body.feed(std::string_view(bytes).substr(k, 1)), 1u);
    dataSoFar += isData[k];
    EXPECT_EQ(body.dataBytes(), dataSoFar) << "after " << k + 1 << " bytes one at a time";
  }
  EXPECT_TRUE(body.done());
  // Checks the test's own bookkeeping: 3 + 0x10 + 1 = 20.
  EXPECT_EQ(dataSoFar, 20u);
}

// A chunk as large as its 64-bit size allows is read as data for as long as it comes.
TEST(ChunkedBody, ReadsAHugeChunkAsItComes) {
  ChunkedBody body;
  // Sixteen digits and the CRLF make 18 bytes.
  EXPECT_EQ(body.feed("FFFFFFFFFFFFFFFF\r\n"), 18u);
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) {
    // Taking the whole block shows that the decoder does not wait for the chunk to be complete.
    EXPECT_EQ(body.feed(block), block.size());
  }
  // After 16 blocks, 1,048,576 bytes, the chunk is still far from its announced size, so the body
  // stays open.
  EXPECT_FALSE(body.done() || body.failed());
  EXPECT_EQ(body.dataBytes(), 16u * block.size());
}

}  // namespace
}  // namespace fenwarp::http
