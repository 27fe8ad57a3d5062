// The property-list codecs, checked against Debian's Python plistlib in both
// directions, and the debug-log texts.
#include <gtest/gtest.h>
#include <pavoret-core/utf8.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/peak_memory.h>
#include <pavoret-testing/process.h>

#include "amplifiers.h"
#include "ostrel/plist.h"

using namespace ostrel::plist;
using pavoret::testing::TempDir;

namespace {

// One canonical line per value, written the same way here and in Python:
// order of dictionary keys kept, reals by their bits, dates in Unix seconds.
const char* canon_py = R"PY(
import json, plistlib, struct, sys, datetime
def canon(v):
    if isinstance(v, dict):
        return "{" + ",".join(canon(k) + ":" + canon(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "r:" + struct.pack(">d", v).hex()
    if isinstance(v, bytes):
        return "d:" + v.hex()
    if isinstance(v, str):
        return "s:" + json.dumps(v)
    if isinstance(v, datetime.datetime):
        return "t:%d" % int((v - datetime.datetime(1970, 1, 1)).total_seconds())
    if isinstance(v, plistlib.UID):
        return "u:%d" % v.data
    raise TypeError(type(v))
)PY";

// The result must equal json.dumps character for character, because the canonical lines of both
// languages are compared as plain strings.
std::string json_string(const std::string& s) {
    // Python's json.dumps with ensure_ascii: \uXXXX for everything above 0x7E.
    std::string out = "\"";
    // The code point is a copy, so the surrogate arithmetic below may change it.
    for (std::uint32_t cp : pavoret::core::decode_utf8(s)) {
        if (cp == '"') out += "\\\"";
        else if (cp == '\\') out += "\\\\";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\t') out += "\\t";
        else if (cp == '\r') out += "\\r";
        else if (cp >= 0x20 && cp < 0x7F) out += char(cp);
        else if (cp >= 0x10000) {
            cp -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", cp);
        }
    }
    return out + "\"";
}

// Walks the value recursively and must stay in step with the Python canon above: a change to a
// prefix, separator or number format in one needs the same change in the other. The kind is part
// of the text, so integer 1 (i:1) and real 1.0 (r:3ff0000000000000) never compare equal.
std::string canon(const Value& v) {
    switch (v.type()) {
    case Value::Type::Dictionary: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, x] : *v.as_dictionary()) {
            // A key carries the "s:" prefix because Python runs canon on keys as well: {"a": 1}
            // becomes {s:"a":i:1}. The inner parentheses make a std::string first, since a char
            // pointer cannot be added to a literal.
            out += (first ? "" : ",") + ("s:" + json_string(k)) + ":" + canon(x);
            first = false;
        }
        return out + "}";
    }
    case Value::Type::Array: {
        std::string out = "[";
        bool first = true;
        for (const auto& x : *v.as_array()) {
            out += (first ? "" : ",") + canon(x);
            first = false;
        }
        return out + "]";
    }
    case Value::Type::Boolean: return *v.as_boolean() ? "true" : "false";
    // The integer's own text covers the signed and the unsigned range, so 2^64 - 1 does not come
    // out as -1.
    case Value::Type::Integer: return "i:" + v.as_integer()->text();
    // Printing the bits keeps 0.0 and -0.0 apart and avoids decimal rounding. Sixteen hex digits
    // from the top bit down match Python's big-endian pack.
    case Value::Type::Real: return fmt::format("r:{:016x}", std::bit_cast<std::uint64_t>(*v.as_real()));
    case Value::Type::Data: {
        std::string out = "d:";
        for (auto b : *v.as_data()) out += fmt::format("{:02x}", b);
        return out;
    }
    case Value::Type::String: return "s:" + json_string(*v.as_string());
    // The cast cuts a fraction toward zero, as Python's int() does.
    case Value::Type::Date: return fmt::format("t:{}", std::int64_t(v.as_date()->unix_seconds()));
    case Value::Type::Uid: return fmt::format("u:{}", v.as_uid()->value);
    }
    // Each case above returns, so this serves only a type value outside the list.
    return {};
}

// Runs a script with canon already defined and returns its output without the newlines at the end,
// so a single printed line can be compared directly.
std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    // With -c, Python puts "-c" itself in sys.argv[0], so the first entry of args is sys.argv[1]
    // in the script.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::string(canon_py) + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = pavoret::testing::run_capture(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Data bytes_of(std::string_view s) { return Data(s.begin(), s.end()); }

// Everything both codecs must carry: key order that is not sorted, both
// integer ranges, reals, dates before and after 2001, data, texts that need
// escaping or UTF-16, empty containers, and lengths past the inline nibble.
Dictionary sample(bool with_uid) {
    Array long_array;
    // Twenty elements are too many for the four-bit count in a binary marker, where 15 announces a
    // separate length.
    for (int i = 0; i < 20; ++i) long_array.push_back(Value(i * 1000));
    Dictionary many;
    // The keys run from k199 down to k000, so a writer that sorts would be noticed. Its 400
    // different strings also push the object count past 255, so binary references need more than
    // one byte.
    for (int i = 0; i < 200; ++i) many.set(fmt::format("k{:03}", 199 - i), Value(fmt::format("v{}", i)));
    std::string big(300, '\0');
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. The data thus includes
    // zero bytes and bytes above 0x7F.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    Dictionary d{
        {"zeta", Value("last in sorted order")},
        {"alpha", Value(true)},
        {"Mid", Value(false)},
        {"neg", Value(std::int64_t(-1))},
        {"min", Value(std::int64_t(INT64_MIN))},
        {"max_signed", Value(std::int64_t(INT64_MAX))},
        {"two63", Value(Integer::from_unsigned(1ull << 63))},
        {"max_unsigned", Value(Integer::from_unsigned(UINT64_MAX))},
        {"small", Value(200)},
        {"medium", Value(70000)},
        {"real", Value(0.1)},
        {"negreal", Value(-1234.5)},
        {"whole", Value(1.0)},
        {"date", Value(Date::from_unix(1706702400))},  // 2024-01-31T12:00:00Z
        {"old_date", Value(Date::from_unix(86400))},   // 1970-01-02
        {"empty_data", Value(Data())},
        {"data", Value(bytes_of(big))},
        {"escape", Value("a & b < c > d \"q\" 'a'")},
        {"unicode", Value("gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80")},
        {"", Value("empty key")},
        {"empty_string", Value("")},
        {"empty_dict", Value(Dictionary())},
        {"empty_array", Value(Array())},
        {"long_array", Value(long_array)},
        {"many", Value(many)},
        {"nested", Value(Array{Value(Dictionary{{"x", Value(Array{Value(1), Value("two")})}}), Value(3.5)})},
    };
    // The XML form has no element for a UID, so only the binary sample can hold one.
    if (with_uid) d.set("uid", Value(Uid{300}));
    return d;
}

}  // namespace

TEST(PlistCodec, OurWritersReadByPlistlib) {
    TempDir dir;
    for (bool binary : {false, true}) {
        // The sample is made for the form under test, since only the binary one may hold the UID.
        const Value v = sample(binary);
        auto bytes = binary ? to_binary(v) : to_xml(v);
        ASSERT_TRUE(bytes) << bytes.error().message;
        const auto file = dir.path() / (binary ? "b.plist" : "x.plist");
        pavoret::testing::write_file(file, *bytes);
        // The file is opened as bytes and plistlib finds out the form by itself, so one script
        // serves both.
        const std::string py =
            python("\nwith open(sys.argv[1], 'rb') as f: v = plistlib.load(f)\nprint(canon(v))\n", {file.string()});
        // The expected text comes from the value before encoding. Checking with plistlib first
        // means that a mistake shared by our writer and our reader cannot cancel itself out.
        EXPECT_EQ(py, canon(v)) << (binary ? "binary" : "xml");
        // And back through our own reader.
        auto back = from_bytes(*bytes);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(canon(*back), canon(v));
    }
}

TEST(PlistCodec, PlistlibWritersReadByOurs) {
    TempDir dir;
    const std::string make = R"PY(
import plistlib, datetime
big = bytes((i * 7) & 255 for i in range(300))
v = {"zeta": "last", "alpha": True, "neg": -1, "min": -2**63, "max_unsigned": 2**64 - 1, "two63": 2**63,
     "small": 200, "real": 0.1, "date": datetime.datetime(2024, 1, 31, 12, 0, 0),
     "old": datetime.datetime(1999, 12, 31, 23, 59, 59), "data": big, "empty": b"",
     "text": "gr\u00fc\u00df \U0001F600 & <x>", "list": list(range(20)),
     "nested": [{"x": [1, "two"]}, 3.5, {}], "many": {"k%03d" % (199 - i): i for i in range(200)}}
for name, fmt in (("x.plist", plistlib.FMT_XML), ("b.plist", plistlib.FMT_BINARY)):
    with open(sys.argv[1] + "/" + name, "wb") as f: plistlib.dump(v, f, fmt=fmt, sort_keys=False)
with open(sys.argv[1] + "/u.plist", "wb") as f: plistlib.dump({"uid": plistlib.UID(7), "big": plistlib.UID(70000)}, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
print(canon(v))
print(canon({"uid": plistlib.UID(7), "big": plistlib.UID(70000)}))
)PY";
    // The script prints two lines, one for the common value and one for the UIDs. The JSON escapes
    // leave no raw newline inside a line, so the first newline is the border between them.
    const std::string expected = python(make, {dir.path().string()});
    const auto newline = expected.find('\n');
    // Both files hold the same value and go through from_bytes, which has to tell the forms apart
    // itself.
    for (const char* name : {"x.plist", "b.plist"}) {
        auto v = from_bytes(pavoret::testing::read_file(dir.path() / name));
        ASSERT_TRUE(v) << name << ": " << v.error().message;
        EXPECT_EQ(canon(*v), expected.substr(0, newline)) << name;
    }
    // UIDs are in a file of their own because the common value is also written as XML. 7 fits one
    // byte while 70000 needs more than two, so two widths are read.
    auto u = from_bytes(pavoret::testing::read_file(dir.path() / "u.plist"));
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(canon(*u), expected.substr(newline + 1));
}

// Random lists from a fixed seed, both ways and in both forms: plistlib
// writes each (XML files with CR LF or CR line ends, or comments and
// processing instructions inside texts, made from its own output) and we
// read them as plistlib reads them back; we write what we read from its
// binary files and plistlib reads ours. Its own files are the reference, not
// its values: its XML writer turns CR into LF, and its binary writer keeps
// equal values such as 0.0 and -0.0 once.
TEST(PlistCodec, RandomListsAgreeWithPlistlib) {
    // The script gets this number as an argument, and the index names the files on both sides.
    // Every fourth list may hold UIDs and has no XML file, which leaves 2250 lists in both forms
    // and 750 in binary alone.
    constexpr int lists = 3000;
    TempDir dir;
    const std::string make = R"PY(
import random
rng = random.Random(20261227)
chars = ([chr(c) for c in range(0x20, 0x7F)] + ["\t", "\n", "\r", "\r\n", "&", "<", ">", "]]>", "<!--"] +
         ["\u00e9", "\u00df", "\u0416", "\u65e5", "\ufeff", "\ufffd", "\U0001F600", "\U0010FFFD"])
def text():
    return "".join(rng.choice(chars) for _ in range(rng.choice((0, 1, 2, 5, 20, 40))))
def scalar(uid):
    kind = rng.randrange(9 if uid else 8)
    if kind == 0: return text()
    if kind == 1: return rng.choice((0, 1, -1, 255, 256, 65535, 2**31, -2**31, 2**63 - 1, -2**63, 2**63, 2**64 - 1,
                                     rng.randrange(-2**63, 2**64)))
    if kind == 2: return rng.choice((0.0, -0.0, 0.1, 1e300, -1e-300, 5e-324, float("inf"), float("-inf"),
                                     rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randrange(-30, 30)))
    if kind == 3: return rng.random() < 0.5
    if kind == 4: return bytes(rng.randrange(256) for _ in range(rng.choice((0, 1, 2, 3, 31, 32, 33, 100))))
    if kind == 5: return datetime.datetime(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29),
                                           rng.randrange(24), rng.randrange(60), rng.randrange(60))
    if kind == 6: return datetime.datetime(2024, 2, 29, 23, 59, 59)
    if kind == 7: return text()
    return plistlib.UID(rng.randrange(2**32))
def value(depth, uid, room):
    if depth > 3 or room[0] <= 0 or rng.random() < 0.4: return scalar(uid)
    n = rng.choice((0, 1, 3, 14, 15, 16, 40))
    room[0] -= n
    if rng.random() < 0.5: return [value(depth + 1, uid, room) for _ in range(n)]
    d = {}
    for _ in range(n): d[text()] = value(depth + 1, uid, room)
    return d
def spoil(xml, how):
    if how == 1: return xml.replace(b"\n", b"\r\n")
    if how == 2: return xml.replace(b"\n", b"\r")
    if how == 3: return xml.replace(b"<string>", b"<string><!-- a note -->").replace(b"</key>", b"<?pi x?></key>")
    return xml
for i in range(int(sys.argv[2])):
    uid = i % 4 == 3
    v = value(0, uid, [100])
    if i % 2: v = {text(): v}
    xml = b""
    if not uid:
        xml = spoil(plistlib.dumps(v, fmt=plistlib.FMT_XML, sort_keys=False), rng.randrange(4))
        with open("%s/%d.xml" % (sys.argv[1], i), "wb") as f: f.write(xml)
    binary = plistlib.dumps(v, fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open("%s/%d.bin" % (sys.argv[1], i), "wb") as f: f.write(binary)
    print(canon(plistlib.loads(binary)) + "\t" + (canon(plistlib.loads(xml)) if xml else ""))
)PY";
    const std::string expected = python(make, {dir.path().string(), std::to_string(lists)});
    std::vector<std::pair<std::string, std::string>> want;  // exact, and the XML as plistlib reads it
    // python() has removed the last newline, so the search for it gives npos and is cut to the
    // size. After that line the position is size + 1, which ends the loop.
    for (std::size_t at = 0; at <= expected.size();) {
        const auto end = std::min(expected.find('\n', at), expected.size());
        // A view into the output, which outlives it; the strings stored below are copies.
        const std::string_view line(expected.data() + at, end - at);
        // Tabs inside texts are escaped by the JSON form, so the first raw tab is the separator.
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string_view::npos) << line;
        // The second part is empty for a list with UIDs, and the loops below take that as the sign
        // that no XML file exists.
        want.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        at = end + 1;
    }
    ASSERT_EQ(want.size(), std::size_t(lists));

    int failures = 0;
    // Counts each difference but describes only the first five, so one broken rule does not flood
    // the output with thousands of long lines. A match leaves the counter alone, because the
    // increment is not evaluated then.
    auto check = [&](bool same, int i, const char* what, const std::string& got, const std::string& wanted) {
        if (same || ++failures > 5) return;
        // With both ends given, the comparison stops at the shorter text: "ab" against "abc"
        // differs at 2. The position is therefore never past the end of either one.
        const auto at =
            std::size_t(std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end()).first - got.begin());
        // A difference at character 100 is shown from 40 on, so the 160 characters hold 60 of
        // context before it and 100 from it onward.
        const auto from = at < 60 ? 0 : at - 60;
        ADD_FAILURE() << "list " << i << ", " << what << ", from character " << from
                      << "\n got: " << got.substr(from, 160)
                      << "\nwant: " << wanted.substr(std::min(from, wanted.size()), 160);
    };
    for (int i = 0; i < lists; ++i) {
        // Calls the binary reader directly, so detecting the form plays no part here.
        auto binary = from_binary(pavoret::testing::read_file(dir.path() / fmt::format("{}.bin", i)));
        ASSERT_TRUE(binary) << i << ": " << binary.error().message;
        check(canon(*binary) == want[i].first, i, "plistlib's binary file read", canon(*binary), want[i].first);
        // Canonical text is never empty, not even for an empty list or string, so an empty entry
        // can only mean that there is no XML file.
        const bool xml = !want[i].second.empty();
        if (xml) {
            auto read = from_xml(pavoret::testing::read_file(dir.path() / fmt::format("{}.xml", i)));
            ASSERT_TRUE(read) << i << ": " << read.error().message;
            // Keys that differ only in CR and LF are one key in plistlib's XML.
            const std::string got = canon(*read);
            // Held against plistlib's reading of the XML file, not of the binary one: the two can
            // differ where a text had a CR.
            check(got == want[i].second, i, "plistlib's XML file read", got, want[i].second);
        }
        // Both of our files are made from the value read from binary, which still has its CRs. The
        // XML reading has already lost them.
        auto ours_binary = to_binary(*binary);
        ASSERT_TRUE(ours_binary) << i << ": " << ours_binary.error().message;
        pavoret::testing::write_file(dir.path() / fmt::format("ours{}.bin", i), *ours_binary);
        if (xml) {
            auto ours_xml = to_xml(*binary);
            ASSERT_TRUE(ours_xml) << i << ": " << ours_xml.error().message;
            pavoret::testing::write_file(dir.path() / fmt::format("ours{}.xml", i), *ours_xml);
        }
    }
    // One Python process reads all our files, after the loop has written them. Each line has the
    // binary reading, a tab, and the XML reading, or nothing after the tab where no XML file was
    // written.
    const std::string read_ours = python(R"PY(
import os
for i in range(int(sys.argv[2])):
    line = []
    for suffix in ("bin", "xml"):
        name = "%s/ours%d.%s" % (sys.argv[1], i, suffix)
        line.append(canon(plistlib.load(open(name, "rb"))) if os.path.exists(name) else "")
    print("\t".join(line))
)PY",
                                         {dir.path().string(), std::to_string(lists)});
    std::size_t at = 0;
    for (int i = 0; i < lists; ++i) {
        // Lines are cut as above, with the last one ending at the size of the output.
        const auto end = std::min(read_ours.find('\n', at), read_ours.size());
        const std::string line = read_ours.substr(at, end - at);
        at = end + 1;
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << i << ": " << line;
        check(line.substr(0, tab) == want[i].first, i, "our binary file read by plistlib", line.substr(0, tab),
              want[i].first);
        // Our XML is compared with the first entry, the exact value, and not with the second: our
        // writer puts a CR out as a reference, so plistlib must get back everything the binary
        // file held.
        if (!want[i].second.empty())
            check(line.substr(tab + 1) == want[i].first, i, "our XML file read by plistlib", line.substr(tab + 1),
                  want[i].first);
    }
    // Needed besides the reports above, which stop after five, to give the full number of
    // differences.
    EXPECT_EQ(failures, 0);
}

TEST(PlistCodec, XmlLayoutIsTabIndented) {
    // The top value stands at the margin inside the plist element, each level below adds one tab,
    // and an empty dictionary becomes a single closed tag. The whole text is compared, so a change
    // in whitespace also fails.
    auto xml = to_xml(Value(Dictionary{{"a", Value(1)}, {"b", Value(Array{Value(true)})}, {"c", Value(Dictionary())}}));
    ASSERT_TRUE(xml);
    EXPECT_EQ(
        *xml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<integer>1</integer>\n\t<key>b</key>\n\t<array>\n"
        "\t\t<true/>\n\t</array>\n\t<key>c</key>\n\t<dict/>\n</dict>\n</plist>\n");
}

namespace {

// A binary list written object by object: `objects` are the encoded objects
// (marker and payload, references one byte), the first is the top.
std::string bplist_of(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
        // Taken before the object is added, so it is the object's start. The first is 8, right
        // after the magic.
        offsets.push_back(out.size());
        out += o;
    }
    const std::size_t table = out.size();
    // Each offset is one byte, so the objects must end before byte 256. The four objects of the
    // shared-key case below, of 5, 2, 2 and 2 bytes, start at 8, 13, 15 and 17, and the table is
    // at 19.
    for (std::size_t off : offsets) out += char(off);
    // The trailer ends with three big-endian numbers of eight bytes: object count, top object and
    // table offset. Setting the last byte of a number is enough for values below 256, and the top
    // object stays 0, the first one given.
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = char(objects.size());
    trailer[31] = char(table);
    return out + trailer;
}

}  // namespace

// A key that comes twice in a dictionary, in either form, in a short
// dictionary (scanned) and in a long one (indexed), nested or not: read as
// Python's plistlib reads it (its first place, its last value), so that two
// readers of one file never see two records, and marked so that a reader can
// refuse it.
TEST(PlistCodec, RepeatedKeysAreReadAsPlistlibReadsThem) {
    // append keeps both entries where set would replace the first, which is how a list with a
    // repeated key can be made and written. This one has 42 entries and 41 different keys, with
    // the two "a" at its ends.
    Dictionary long_one;
    long_one.append("a", Value(1));
    for (int i = 0; i < 40; ++i) long_one.append(fmt::format("k{}", i), Value(i));
    long_one.append("a", Value("last"));
    // The repetition sits in the value that wins, so the reader has to settle both levels. The
    // outcome is {"outer": {"x": [2]}, "other": 3}: the first place of "outer" with its last
    // value.
    Dictionary inner_twice;
    inner_twice.append("x", Value(1));
    inner_twice.append("x", Value(Array{Value(2)}));
    Dictionary outer;
    outer.append("outer", Value(Dictionary{{"y", Value(true)}}));
    outer.append("other", Value(3));
    outer.append("outer", Value(inner_twice));
    struct Case {
        const char* name;
        Dictionary d;
    } cases[] = {
        {"twice",
         [] {
             Dictionary d;
             d.append("a", Value(1));
             d.append("b", Value(true));
             d.append("a", Value(2));
             return d;
         }()},
        {"thrice, of other kinds",
         [] {
             Dictionary d;
             d.append("a", Value(1));
             d.append("a", Value("two"));
             d.append("a", Value(Array{Value(3)}));
             return d;
         }()},
        {"long", long_one},
        {"nested", outer},
    };
    TempDir dir;
    std::vector<std::string> names;
    std::vector<std::string> ours;
    // Writes the file for Python and keeps our own reading of it. Python is started once
    // afterwards for the whole set.
    auto add = [&](const std::string& name, const std::string& bytes) {
        pavoret::testing::write_file(dir.path() / name, bytes);
        names.push_back((dir.path() / name).string());
        auto read = from_bytes(bytes);
        ASSERT_TRUE(read) << name << ": " << read.error().message;
        ours.push_back(canon(*read));
    };
    // Both writers put out the repeated entries as they stand; merging them is left to the reader.
    for (const Case& c : cases) {
        auto xml = to_xml(Value(c.d));
        auto binary = to_binary(Value(c.d));
        ASSERT_TRUE(xml && binary) << c.name;
        add(std::string(c.name) + ".xml", *xml);
        add(std::string(c.name) + ".bin", *binary);
    }
    // Both keys one shared string object: {"a": 1, "a": 2}.
    add("shared key.bin", bplist_of({"\xD2\x01\x01\x02\x03",
                                     "\x51"
                                     "a",
                                     std::string("\x10\x01"), std::string("\x10\x02")}));
    // One line per argument, in the order of names, so line i belongs to file i.
    const std::string theirs =
        python("\nfor name in sys.argv[1:]:\n    print(canon(plistlib.load(open(name, 'rb'))))\n", names);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < theirs.size();) {
        const auto end = std::min(theirs.find('\n', at), theirs.size());
        lines.push_back(theirs.substr(at, end - at));
        at = end + 1;
    }
    // The loop below indexes by file, so a missing line has to stop the test here.
    ASSERT_EQ(lines.size(), names.size()) << theirs;
    // The canonical text keeps the order of keys, so this checks the place of a repeated key as
    // well as its value.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << names[i];

    // The reader knows which keys came twice.
    auto v = from_xml(*to_xml(Value(outer)));
    ASSERT_TRUE(v);
    const Dictionary& d = *v->as_dictionary();
    EXPECT_TRUE(d.repeated("outer"));
    EXPECT_FALSE(d.repeated("other"));
    // Each dictionary has its own marks, and the nested one keeps them when it becomes a value of
    // the outer.
    EXPECT_TRUE(d.find("outer")->as_dictionary()->repeated("x"));
    // Asking about an absent key is allowed and gives false.
    EXPECT_FALSE(d.repeated("missing"));
    EXPECT_TRUE(outer.repeated("outer")) << "appended twice";
    EXPECT_FALSE(outer.repeated("other"));
}

// In a short dictionary (scanned) and in a long one (indexed) alike.
TEST(PlistCodec, ReadDictionariesChangeLikeMadeOnes) {
    for (int others : {0, 40}) {
        std::string xml = "<plist><dict><key>a</key><integer>1</integer>";
        // The fillers stand between the two "a" keys, so in the long run the second "a" arrives
        // when the dictionary already holds 41 entries.
        for (int i = 0; i < others; ++i) xml += fmt::format("<key>k{}</key><true/>", i);
        xml += "<key>a</key><integer>2</integer></dict></plist>";
        auto v = from_xml(xml);
        ASSERT_TRUE(v) << others;
        // A copy, so the changes below work on a dictionary that came from the reader without
        // touching the parsed value.
        Dictionary d = *v->as_dictionary();
        // The two "a" entries count once: 1 without fillers, 41 with 40 of them.
        EXPECT_EQ(d.size(), std::size_t(others + 1)) << others;
        EXPECT_EQ(*d.find("a")->as_integer(), Integer(2)) << others;
        EXPECT_TRUE(d.repeated("a")) << others;
        // set replaces the value in place and appends a new key at the end.
        d.set("a", Value(3)).set("new", Value(4));
        // "a" is still in front, so set changed the entry where it was and did not remove and add
        // it again.
        EXPECT_EQ(d.entries().front(), (Dictionary::Entry{"a", Value(3)})) << others;
        EXPECT_EQ(d.entries().back(), (Dictionary::Entry{"new", Value(4)})) << others;
        EXPECT_FALSE(d.repeated("new")) << others;
        // Taken before the removal, so that the last check can show the two share nothing that
        // changes.
        const Dictionary copy = d;
        EXPECT_EQ(*copy.find("new"), Value(4)) << others;
        // The mark survives both set and copying: a new value does not hide that the file had the
        // key twice.
        EXPECT_TRUE(copy.repeated("a")) << others;
        // Unlike set, remove clears the mark together with the entry.
        EXPECT_TRUE(d.remove("a")) << others;
        EXPECT_EQ(d.find("a"), nullptr) << others;
        EXPECT_FALSE(d.repeated("a")) << others;
        // One key was added and one removed, so the count is what it was after reading.
        EXPECT_EQ(d.size(), std::size_t(others + 1)) << others;
        // Removing the first entry moves all others up by one, so a lookup by index must follow.
        // The last filler, k39, would show a stale position; without fillers there is no such key.
        if (others) {
            EXPECT_EQ(*d.find(fmt::format("k{}", others - 1)), Value(true));
            EXPECT_FALSE(d.repeated(fmt::format("k{}", others - 1)));
        }
        EXPECT_EQ(*copy.find("a"), Value(3)) << others;
    }
}

TEST(PlistCodec, RefusesBrokenInput) {
    // Some entries sit just past a limit: 18446744073709551616 is 2^64, one above the largest
    // unsigned value, and -9223372036854775809 is one below the smallest signed one. 2023 is no
    // leap year, and a leap second is not taken. In the last text 0xC3 opens a two-byte character,
    // but 0x28 cannot continue one.
    const std::vector<std::string> bad_xml = {
        "",
        "<plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>18446744073709551616</integer></plist>",
        "<plist><integer>-9223372036854775809</integer></plist>",
        "<plist><data>AB=C</data></plist>",
        "<plist><data>QQ=</data></plist>",
        "<plist><date>2024-13-01T00:00:00Z</date></plist>",
        "<plist><date>2024-02-30T00:00:00Z</date></plist>",
        "<plist><date>2023-02-29T00:00:00Z</date></plist>",
        "<plist><date>2024-04-31T00:00:00Z</date></plist>",
        "<plist><date>2024-02-31T00:00:00Z</date></plist>",
        "<plist><date>2016-12-31T23:59:60Z</date></plist>",
        "<plist><date>0000-01-01T00:00:00Z</date></plist>",
        "<plist><date>2024-01-01T-1:00:00Z</date></plist>",
        "<plist><string>a<!-- open</string></plist>",
        "<plist><string>a<?pi open</string></plist>",
        "<plist><string>a &bogus; b</string></plist>",
        "<plist><string>x</string><string>y</string></plist>",
        "<plist><dict></plist>",
        "<plist><string>\xC3\x28</string></plist>",
    };
    for (const auto& x : bad_xml) EXPECT_FALSE(from_bytes(x)) << x;

    // Binary: cut files, a reference out of range, and an array that holds itself.
    auto good = to_binary(Value(Array{Value(1), Value("x")}));
    ASSERT_TRUE(good);
    // The cuts leave the magic alone, half of the file, and all but the last byte of the trailer.
    for (std::size_t cut : {std::size_t(8), good->size() / 2, good->size() - 1})
        EXPECT_FALSE(from_bytes(good->substr(0, cut))) << cut;
    std::string self_ref = "bplist00";
    self_ref += "\xA1\x00";  // object 0: array holding object 0
    const std::size_t table = self_ref.size();
    self_ref += char(8);
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;  // one object
    trailer[31] = char(table);
    EXPECT_FALSE(from_bytes(self_ref + trailer));
    std::string out_of_range = "bplist00\xA1\x05";
    out_of_range += char(8);
    EXPECT_FALSE(from_bytes(out_of_range + trailer));
}

// One shared object stands for a tree far larger than the file: the reader
// refuses it within a memory bound, and still reads honest sharing.
TEST(PlistCodec, SharedReferencesHaveAByteBudget) {
    // Neither the size nor the number of references decides alone: 4000 references pass at 1 KiB
    // each, and 1 MiB passes with 8 references. The product counts, and 64 KiB times 4000, which
    // is 250 MiB, is over the budget.
    const struct {
        std::size_t data_size, refs;
        bool accepted;
    } cases[] = {
        {1u << 20, 4000, false},  // 1 MiB in, about 4 GB if copied at each reference
        {64u << 10, 4000, false},
        {1u << 10, 4000, true},  // 4 MB: inside the budget
        {1u << 20, 8, true},
    };
    for (const auto& c : cases) {
        const std::string file = ostrel::testing::shared_data_plist(c.data_size, c.refs);
        std::string error;
        // True means that the outcome was one of the two allowed, a refusal for the right reason
        // or a complete reading. Which of them it had to be is checked after the measurement.
        const auto run = pavoret::testing::run_measured([&] {
            auto v = from_bytes(file);
            // The message has to speak of the expansion, so a file refused for some other fault
            // does not pass.
            if (!v) return v.error().message.find("expand past") != std::string::npos;
            // The order matters: the array is tested before its size, and the first element is
            // touched only once the size is known to match.
            return v->as_array() && v->as_array()->size() == c.refs &&
                   (*v->as_array())[0].as_data()->size() == c.data_size;
        });
        ASSERT_TRUE(run.completed) << c.data_size << " x " << c.refs << ": " << run.failure;
        EXPECT_TRUE(run.result) << c.data_size << " x " << c.refs;
        if (!c.accepted) {
            // The bound is far below the 4 GB and 250 MiB that the refused files stand for, so the
            // reader must give up before it makes the copies.
            EXPECT_LT(run.growth, 64u << 20) << c.data_size << " x " << c.refs;
        }
        EXPECT_EQ(bool(from_bytes(file)), c.accepted) << c.data_size << " x " << c.refs;
    }
    // Without sharing, the most objects a list may hold are read.
    Array many(1000000, Value(7));
    // Moved, so the million values are not held twice while the file is written.
    const auto honest = to_binary(Value(std::move(many)));
    ASSERT_TRUE(honest);
    auto read = from_bytes(*honest);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->as_array()->size(), 1000000u);
}

// What any XML reader does: line ends become LF (a CR written as a
// reference stays), comments and processing instructions are not text.
TEST(PlistCodec, XmlReaderFollowsXml) {
    // In the second case the line ends must be settled before references are resolved: the CR from
    // &#xD; stands right before a CR LF and must not melt into it, so the text ends in CR LF.
    // Likewise &lt;!-- becomes text after comments were recognised and opens none. The whitespace
    // around 7 shows that numbers are trimmed while keys and strings are not. 2000 is a leap year
    // because it divides by 400.
    const struct {
        const char* xml;
        Value want;
    } cases[] = {
        {"<plist><string>a\r\nb\rc\n</string></plist>", Value("a\nb\nc\n")},
        {"<plist><string>a&#13;b&#xD;\r\n</string></plist>", Value("a\rb\r\n")},
        {"<plist><string><![CDATA[x\r\ny]]></string></plist>", Value("x\ny")},
        {"<plist>\r\n<dict>\r<key>k\r\n</key>\r\n<integer>\r7\r</integer></dict></plist>",
         Value(Dictionary{{"k\n", Value(7)}})},
        {"<plist><string>a<!-- note -->b<?pi x?>c</string></plist>", Value("abc")},
        {"<plist><dict><key>k<!--c-->ey</key><string><!--only a comment--></string></dict></plist>",
         Value(Dictionary{{"key", Value("")}})},
        {"<plist><string>&lt;!-- kept --&gt;</string></plist>", Value("<!-- kept -->")},
        {"<plist><date>2024-02-29T23:59:59Z</date></plist>", Value(Date::from_unix(1709251199))},
        {"<plist><date>2000-02-29T00:00:00Z</date></plist>", Value(Date::from_unix(951782400))},
    };
    for (const auto& c : cases) {
        auto v = from_xml(c.xml);
        ASSERT_TRUE(v) << c.xml << ": " << v.error().message;
        EXPECT_EQ(*v, c.want) << c.xml;
    }
}

TEST(PlistCodec, WriterRefusesWhatXmlCannotCarry) {
    // U+FFFE at the end of a text and U+FFFF at the start. Both are well-formed UTF-8 but outside
    // the characters XML allows, hence the kind Unsupported and not InvalidUtf8.
    for (const char* text : {"a\xEF\xBF\xBE", "\xEF\xBF\xBFz"}) {
        auto r = to_xml(Value(Dictionary{{"k", Value(text)}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CodecError::Kind::Unsupported);
        // Keys pass the same check as values.
        EXPECT_FALSE(to_xml(Value(Dictionary{{text, Value(1)}})));
    }
    // A CR goes out as a reference, so it comes back as CR.
    auto cr = to_xml(Value(Dictionary{{"k\r", Value("a\rb\r\n")}}));
    ASSERT_TRUE(cr);
    // A raw CR would be turned into LF by whichever XML reader comes next.
    EXPECT_EQ(cr->find('\r'), std::string::npos);
    // Only the CRs become references; the LF goes out as it is.
    EXPECT_NE(cr->find("<string>a&#13;b&#13;\n</string>"), std::string::npos);
    EXPECT_EQ(from_xml(*cr), Value(Dictionary{{"k\r", Value("a\rb\r\n")}}));

    // 0xFF occurs in no UTF-8 text, so this fails as an encoding error before the question of XML
    // characters comes up.
    auto bad_utf8 = to_xml(Value(std::string("\xFF")));
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().kind, CodecError::Kind::InvalidUtf8);
    // Valid ASCII, but XML 1.0 allows no control characters below 0x20 besides tab, LF and CR.
    EXPECT_FALSE(to_xml(Value(std::string("bell\x07"))));
    // A lead byte with nothing after it. The binary writer has to decode texts too, since it
    // stores them as ASCII or UTF-16.
    EXPECT_FALSE(to_binary(Value(std::string("\xC3"))));
    // A binary date far past the year 9999 reads, prints, and cannot go to XML.
    const Value far(Date{-1.36517e+35});
    // Such a number of seconds has no calendar form, so the printer falls back to a fixed text and
    // the XML writer refuses. The binary form stores the double itself and needs no calendar.
    EXPECT_EQ(pretty_print_plist(far, 0), "Date(out of range)");
    EXPECT_FALSE(to_xml(far));
    EXPECT_TRUE(from_binary(*to_binary(far)));
}

TEST(PrettyPrint, TextsOfDebugLogs) {
    const Dictionary d{{"a", Value(1)}, {"b", Value(Array{Value(true)})}};
    EXPECT_EQ(pretty_print_plist(Value(d), 0), "{\n  a: 1,\n  b: [\n    true\n  ]\n}");
    // The line breaks inside the braces are written even with no entries between them, which
    // leaves an empty line.
    EXPECT_EQ(pretty_print_plist(Value(Dictionary()), 0), "{\n\n}");
    // This form puts its own keys at the margin, yet nested values are indented as if the keys
    // stood two spaces in, so the array looks the same as in the text above.
    EXPECT_EQ(pretty_print_dictionary(d), "{\na: 1,\nb: [\n    true\n  ]\n}");

    EXPECT_EQ(pretty_print_plist(Value(Data{0x01, 0xAB, 0xFF}), 0), "Data(01 AB FF Len: 3)");
    // One byte more than the 20 that are shown: the bytes 00 to 13 in hex are printed, then dots,
    // and the length still gives the full 21.
    Data d21(21);
    for (std::size_t i = 0; i < d21.size(); ++i) d21[i] = std::uint8_t(i);
    EXPECT_EQ(pretty_print_plist(Value(d21), 0),
              "Data(00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13... Len: 21)");
    // Whole reals print without a fraction and large ones without an exponent. Quotes inside a
    // string are not escaped here, so the output is for people and cannot be parsed back, and a
    // UID prints no number.
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {Value(1.0), "1"},
        {Value(0.5), "0.5"},
        {Value(1e21), "1000000000000000000000"},
        {Value(Integer::from_unsigned(UINT64_MAX)), "18446744073709551615"},
        {Value(std::int64_t(-5)), "-5"},
        {Value(Date::from_unix(1706702400)), "Date(2024-01-31T12:00:00Z)"},
        {Value("say \"hi\""), "\"say \"hi\"\""},
        {Value(Uid{3}), "Uid(?)"},
        {Value(false), "false"},
    };
    // The indent of 4 must not show, as it matters only to values that span several lines.
    for (const auto& c : cases) EXPECT_EQ(pretty_print_plist(c.v, 4), c.text);
}

TEST(PrettyPrint, DebugFormQuotesNestedTexts) {
    const Value v(Dictionary{{"NSLocalizedDescription", Value("a \"quoted\" text")}, {"Code", Value(9022)}});
    // Unlike the pretty form, this one names the kind of each value, escapes inner quotes and
    // stays on one line. The keys keep the order in which they were given.
    EXPECT_EQ(debug_text(v),
              "Dictionary({\"NSLocalizedDescription\": String(\"a \\\"quoted\\\" text\"), \"Code\": Integer(9022)})");
}

TEST(Base64, CanonicalPaddingOnly) {
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // Two bytes are 16 bits in three characters of six, so the last character has two spare bits,
    // which the encoder leaves zero.
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // A line end after the text is skipped, as base64 in files is often cut into lines.
    EXPECT_EQ(base64_decode("Zm8=\n"), "fo");
    // "8" stands for 60, binary 111100, and "9" for 61, binary 111101. Both would give "fo", but
    // the second has a spare bit set, so only one spelling of each text is accepted.
    EXPECT_FALSE(base64_decode("Zm9="));  // unused bits set
    // Padding may not be left out, although the bytes could be worked out without it.
    EXPECT_FALSE(base64_decode("Zm8"));
    // Padding may stand only at the end.
    EXPECT_FALSE(base64_decode("Zm=8"));
}
