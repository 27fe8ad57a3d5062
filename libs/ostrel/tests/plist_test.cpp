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

std::string json_string(const std::string& s) {
    // Python's json.dumps with ensure_ascii: \uXXXX for everything above 0x7E.
    std::string out = "\"";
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

std::string canon(const Value& v) {
    switch (v.type()) {
    case Value::Type::Dictionary: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, x] : *v.as_dictionary()) {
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
    case Value::Type::Integer: return "i:" + v.as_integer()->text();
    case Value::Type::Real: return fmt::format("r:{:016x}", std::bit_cast<std::uint64_t>(*v.as_real()));
    case Value::Type::Data: {
        std::string out = "d:";
        for (auto b : *v.as_data()) out += fmt::format("{:02x}", b);
        return out;
    }
    case Value::Type::String: return "s:" + json_string(*v.as_string());
    case Value::Type::Date: return fmt::format("t:{}", std::int64_t(v.as_date()->unix_seconds()));
    case Value::Type::Uid: return fmt::format("u:{}", v.as_uid()->value);
    }
    return {};
}

std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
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
    for (int i = 0; i < 20; ++i) long_array.push_back(Value(i * 1000));
    Dictionary many;
    for (int i = 0; i < 200; ++i) many.set(fmt::format("k{:03}", 199 - i), Value(fmt::format("v{}", i)));
    std::string big(300, '\0');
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
        {"date", Value(Date::from_unix(1706702400))},   // 2024-01-31T12:00:00Z
        {"old_date", Value(Date::from_unix(86400))},    // 1970-01-02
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
    if (with_uid) d.set("uid", Value(Uid{300}));
    return d;
}

}  // namespace

TEST(PlistCodec, OurWritersReadByPlistlib) {
    TempDir dir;
    for (bool binary : {false, true}) {
        const Value v = sample(binary);
        auto bytes = binary ? to_binary(v) : to_xml(v);
        ASSERT_TRUE(bytes) << bytes.error().message;
        const auto file = dir.path() / (binary ? "b.plist" : "x.plist");
        pavoret::testing::write_file(file, *bytes);
        const std::string py = python(
            "\nwith open(sys.argv[1], 'rb') as f: v = plistlib.load(f)\nprint(canon(v))\n", {file.string()});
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
    const std::string expected = python(make, {dir.path().string()});
    const auto newline = expected.find('\n');
    for (const char* name : {"x.plist", "b.plist"}) {
        auto v = from_bytes(pavoret::testing::read_file(dir.path() / name));
        ASSERT_TRUE(v) << name << ": " << v.error().message;
        EXPECT_EQ(canon(*v), expected.substr(0, newline)) << name;
    }
    auto u = from_bytes(pavoret::testing::read_file(dir.path() / "u.plist"));
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(canon(*u), expected.substr(newline + 1));
}

TEST(PlistCodec, XmlLayoutIsTabIndented) {
    auto xml = to_xml(Value(Dictionary{{"a", Value(1)}, {"b", Value(Array{Value(true)})}, {"c", Value(Dictionary())}}));
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<integer>1</integer>\n\t<key>b</key>\n\t<array>\n"
              "\t\t<true/>\n\t</array>\n\t<key>c</key>\n\t<dict/>\n</dict>\n</plist>\n");
}

TEST(PlistCodec, RepeatedKeysAreKeptForTheReaderToJudge) {
    auto v = from_xml("<plist><dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict></plist>");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_dictionary()->count("a"), 2u);
    EXPECT_EQ(*v->as_dictionary()->find("a")->as_integer(), Integer(1));
}

TEST(PlistCodec, RefusesBrokenInput) {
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
        "<plist><string>a &bogus; b</string></plist>",
        "<plist><string>x</string><string>y</string></plist>",
        "<plist><dict></plist>",
        "<plist><string>\xC3\x28</string></plist>",
    };
    for (const auto& x : bad_xml) EXPECT_FALSE(from_bytes(x)) << x;

    // Binary: cut files, a reference out of range, and an array that holds itself.
    auto good = to_binary(Value(Array{Value(1), Value("x")}));
    ASSERT_TRUE(good);
    for (std::size_t cut : {std::size_t(8), good->size() / 2, good->size() - 1})
        EXPECT_FALSE(from_bytes(good->substr(0, cut))) << cut;
    std::string self_ref = "bplist00";
    self_ref += "\xA1\x00";  // object 0: array holding object 0
    const std::size_t table = self_ref.size();
    self_ref += char(8);
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;   // one object
    trailer[31] = char(table);
    EXPECT_FALSE(from_bytes(self_ref + trailer));
    std::string out_of_range = "bplist00\xA1\x05";
    out_of_range += char(8);
    EXPECT_FALSE(from_bytes(out_of_range + trailer));
}

// One shared object stands for a tree far larger than the file: the reader
// refuses it within a memory bound, and still reads honest sharing.
TEST(PlistCodec, SharedReferencesHaveAByteBudget) {
    const struct {
        std::size_t data_size, refs;
        bool accepted;
    } cases[] = {
        {1u << 20, 4000, false},  // 1 MiB in, about 4 GB if copied at each reference
        {64u << 10, 4000, false},
        {1u << 10, 4000, true},   // 4 MB: inside the budget
        {1u << 20, 8, true},
    };
    for (const auto& c : cases) {
        const std::string file = ostrel::testing::shared_data_plist(c.data_size, c.refs);
        std::string error;
        const auto run = pavoret::testing::run_measured([&] {
            auto v = from_bytes(file);
            if (!v) return v.error().message.find("expand past") != std::string::npos;
            return v->as_array() && v->as_array()->size() == c.refs &&
                   (*v->as_array())[0].as_data()->size() == c.data_size;
        });
        ASSERT_TRUE(run.completed) << c.data_size << " x " << c.refs << ": " << run.failure;
        EXPECT_TRUE(run.result) << c.data_size << " x " << c.refs;
        if (!c.accepted) EXPECT_LT(run.growth, 64u << 20) << c.data_size << " x " << c.refs;
        EXPECT_EQ(bool(from_bytes(file)), c.accepted) << c.data_size << " x " << c.refs;
    }
    // Without sharing, the most objects a list may hold are read.
    Array many(1000000, Value(7));
    const auto honest = to_binary(Value(std::move(many)));
    ASSERT_TRUE(honest);
    auto read = from_bytes(*honest);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->as_array()->size(), 1000000u);
}

TEST(PlistCodec, WriterRefusesWhatXmlCannotCarry) {
    auto bad_utf8 = to_xml(Value(std::string("\xFF")));
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().kind, CodecError::Kind::InvalidUtf8);
    EXPECT_FALSE(to_xml(Value(std::string("bell\x07"))));
    EXPECT_FALSE(to_binary(Value(std::string("\xC3"))));
    // A binary date far past the year 9999 reads, prints, and cannot go to XML.
    const Value far(Date{-1.36517e+35});
    EXPECT_EQ(pretty_print_plist(far, 0), "Date(out of range)");
    EXPECT_FALSE(to_xml(far));
    EXPECT_TRUE(from_binary(*to_binary(far)));
}

TEST(PrettyPrint, TextsOfDebugLogs) {
    const Dictionary d{{"a", Value(1)}, {"b", Value(Array{Value(true)})}};
    EXPECT_EQ(pretty_print_plist(Value(d), 0), "{\n  a: 1,\n  b: [\n    true\n  ]\n}");
    EXPECT_EQ(pretty_print_plist(Value(Dictionary()), 0), "{\n\n}");
    EXPECT_EQ(pretty_print_dictionary(d), "{\na: 1,\nb: [\n    true\n  ]\n}");

    EXPECT_EQ(pretty_print_plist(Value(Data{0x01, 0xAB, 0xFF}), 0), "Data(01 AB FF Len: 3)");
    Data d21(21);
    for (std::size_t i = 0; i < d21.size(); ++i) d21[i] = std::uint8_t(i);
    EXPECT_EQ(pretty_print_plist(Value(d21), 0),
              "Data(00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13... Len: 21)");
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
    for (const auto& c : cases) EXPECT_EQ(pretty_print_plist(c.v, 4), c.text);
}

TEST(PrettyPrint, DebugFormQuotesNestedTexts) {
    const Value v(Dictionary{{"NSLocalizedDescription", Value("a \"quoted\" text")}, {"Code", Value(9022)}});
    EXPECT_EQ(debug_text(v),
              "Dictionary({\"NSLocalizedDescription\": String(\"a \\\"quoted\\\" text\"), \"Code\": Integer(9022)})");
}

TEST(Base64, CanonicalPaddingOnly) {
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_decode("Zm8=\n"), "fo");
    EXPECT_FALSE(base64_decode("Zm9="));  // unused bits set
    EXPECT_FALSE(base64_decode("Zm8"));
    EXPECT_FALSE(base64_decode("Zm=8"));
}
