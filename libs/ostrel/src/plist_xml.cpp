// The XML form of property lists.
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "ostrel/plist.h"

#include <pavoret-core/utf8.h>

namespace ostrel::plist {
namespace {

// Converts property lists to and from XML text. from_xml drops a byte-order mark and evens out
// line ends, then XmlReader moves one cursor through the text by recursive descent: open_tag
// consumes a start tag, and parse consumes the content and end tag that belong to it. Text passes
// through text_until_close, which decodes it, before the helpers for integers, reals and dates see
// it. XmlWriter goes the other way, appending indented elements to one string and escaping their
// content. max_depth limits the nesting in both directions.
constexpr int max_depth = 256;

std::unexpected<CodecError> malformed(std::string what) {
    return std::unexpected(CodecError{CodecError::Kind::Malformed, std::move(what)});
}

// Accepts decimal or 0x-prefixed hexadecimal with an optional sign and white space around it, from
// -2^63 to 2^64-1. Anything else gives nullopt.
std::optional<Integer> parse_integer(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' || t.back() == '\r'))
        t.remove_suffix(1);
    bool negative = false;
    // The sign is taken off by hand because the digits are parsed as unsigned, which reaches the
    // full 64 bits. A second sign then fails in from_chars.
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is not taken as a prefix; it parses as decimal 0 with an "x" left over and is
    // refused by the end check.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    if (!negative) return Integer::from_unsigned(magnitude);
    // The negative side reaches one further than INT64_MAX: a magnitude of 2^63 is the lowest
    // 64-bit value.
    if (magnitude > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    // Negating while still unsigned avoids signed overflow for 2^63, whose signed form has no
    // positive counterpart.
    return Integer(static_cast<std::int64_t>(0 - magnitude));
}

std::optional<double> parse_real(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t')) t.remove_suffix(1);
    // from_chars accepts no leading plus. It does read "inf" and "nan", the spellings that
    // XmlWriter uses, and reports a number too large for a double as an error.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// "2024-01-31T12:00:00Z"; the shorter forms that end early are accepted too.
std::optional<Date> parse_date(std::string_view t) {
    // Fields left out by the shorter forms keep these defaults: "2024Z" is midnight on 1 January
    // 2024.
    int parts[6] = {0, 1, 1, 0, 0, 0};
    const char seps[] = {'-', '-', 'T', ':', ':'};
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        const std::size_t width = i == 0 ? 4 : 2;
        if (pos + width > t.size()) return std::nullopt;
        // All characters of the field must be used, so "1-" fails as a month. A field such as "-5"
        // does parse, as minus five, which is why the range checks below test lower bounds as
        // well.
        auto [end, ec] = std::from_chars(t.data() + pos, t.data() + pos + width, parts[i]);
        if (ec != std::errc() || end != t.data() + pos + width) return std::nullopt;
        pos += width;
        if (pos < t.size() && t[pos] == 'Z') break;
        // After the seconds nothing but Z may follow. Testing i == 5 first also keeps seps[i]
        // within its five entries.
        if (i == 5 || pos >= t.size() || t[pos] != seps[i]) return std::nullopt;
        ++pos;
    }
    // The Z must be the last character, so "2024-01-31Zx" is refused.
    if (pos + 1 != t.size() || t[pos] != 'Z') return std::nullopt;
    // Only dates that exist: no 31 February, no year 0, no second 60 (the
    // count of seconds since 2001 has no leap seconds).
    const int year = parts[0], month = parts[1], day = parts[2];
    // 2024 and 2000 are leap years, 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into month_days. The leap test adds one
    // day to February, so 29 February passes in 2024 and fails in 2023.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] + (month == 2 && leap) ||
        parts[3] < 0 || parts[3] > 23 || parts[4] < 0 || parts[4] > 59 || parts[5] < 0 || parts[5] > 59)
        return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = parts[3];
    tm.tm_min = parts[4];
    tm.tm_sec = parts[5];
    // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
    return Date::from_unix(double(::timegm(&tm)));
}

// Holds a view of the text, which must stay alive until document() returns. The parsing methods
// share pos_, and after one of them fails the cursor may stand anywhere, so callers turn a failure
// into an error and do not try again.
class XmlReader {
public:
    explicit XmlReader(std::string_view xml) : s_(xml) {}

    CodecResult<Value> document() {
        skip_misc();
        Tag tag;
        if (!open_tag(tag)) return malformed("no property-list element");
        CodecResult<Value> value;
        // The plist wrapper is optional: a bare value such as <dict> at the top is parsed
        // directly.
        if (tag.name == "plist") {
            if (tag.empty) return malformed("empty property list");
            skip_misc();
            Tag inner;
            if (!open_tag(inner)) return malformed("no value inside plist");
            value = parse(inner, 0);
            if (!value) return value;
            skip_misc();
            if (!close_tag("plist")) return malformed("plist holds more than one value");
        } else {
            value = parse(tag, 0);
            if (!value) return value;
        }
        skip_misc();
        if (pos_ != s_.size()) return malformed("text after the property list");
        return value;
    }

private:
    // A start tag without its attributes; empty is set for the self-closing form, which has no end
    // tag to look for.
    struct Tag {
        std::string name;
        bool empty = false;
    };

    // Near the end substr returns fewer characters and the comparison is simply false. It needs
    // pos_ to be at most s_.size(), since substr throws beyond that.
    bool starts(std::string_view what) const { return s_.substr(pos_, what.size()) == what; }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }

    // White space, the XML declaration, comments and the document type.
    void skip_misc() {
        // Loops because these can follow one another in any order. CDATA also begins with "<!" but
        // is content, so it is left in place.
        for (;;) {
            skip_space();
            std::string_view close;
            if (starts("<?")) close = "?>";
            else if (starts("<!--")) close = "-->";
            else if (starts("<!") && !starts("<![CDATA[")) close = ">";
            else return;
            auto end = s_.find(close, pos_);
            // Without a closing mark the cursor goes to the end of the input, which keeps pos_
            // within s_.
            pos_ = end == std::string_view::npos ? s_.size() : end + close.size();
        }
    }

    // Consumes a start tag up to its ">" and leaves the cursor on the content. <plist
    // version="1.0"> gives the name "plist".
    bool open_tag(Tag& tag) {
        if (!starts("<") || starts("</")) return false;
        auto end = s_.find('>', pos_);
        if (end == std::string_view::npos) return false;
        std::string_view inside = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        // The slash comes off before the name is cut out, so <true/> and <true /> both give
        // "true".
        tag.empty = !inside.empty() && inside.back() == '/';
        if (tag.empty) inside.remove_suffix(1);
        auto name_end = inside.find_first_of(" \t\r\n");
        tag.name = std::string(inside.substr(0, name_end));
        return !tag.name.empty();
    }

    bool close_tag(std::string_view name) {
        skip_space();
        // The ">" is matched separately so that white space may stand before it. A longer name
        // fails there: when "dict" is wanted, "</dicts>" leaves an "s" where ">" is due.
        std::string want = "</" + std::string(name);
        if (!starts(want)) return false;
        pos_ += want.size();
        skip_space();
        if (!starts(">")) return false;
        ++pos_;
        return true;
    }

    // Character data up to the closing tag, entities and CDATA decoded.
    CodecResult<std::string> text_until_close(const Tag& tag) {
        if (tag.empty) return std::string();
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) return malformed("unterminated <" + tag.name + ">");
            // CDATA, comments and instructions all begin with "<", so they are tested before the
            // plain "<" that ends the text.
            if (starts("<![CDATA[")) {
                auto end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) return malformed("unterminated CDATA section");
                // Copied as it stands, with no entity decoding; 9 is the length of "<![CDATA[".
                out.append(s_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
                continue;
            }
            // Comments and processing instructions are not part of the text.
            if (starts("<!--") || starts("<?")) {
                const bool comment = starts("<!--");
                const std::string_view close = comment ? "-->" : "?>";
                // The search starts after the opening mark, so that in "<!-->" the opening dashes
                // are not taken for part of the close.
                auto end = s_.find(close, pos_ + (comment ? 4 : 2));
                if (end == std::string_view::npos) return malformed("unterminated comment in <" + tag.name + ">");
                pos_ = end + close.size();
                continue;
            }
            // Any other "<" ends the text. close_tag below then insists on the matching end tag,
            // so an element nested in the text is an error.
            if (s_[pos_] == '<') break;
            if (s_[pos_] != '&') {
                out += s_[pos_++];
                continue;
            }
            auto semi = s_.find(';', pos_);
            if (semi == std::string_view::npos) return malformed("unterminated entity");
            std::string_view entity = s_.substr(pos_ + 1, semi - pos_ - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                std::uint32_t code = 0;
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                // "&#x41;" has the digits "41" in base 16 and "&#65;" has "65" in base 10; both
                // give "A".
                auto digits = entity.substr(hex ? 2 : 1);
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
                // Refuses an empty, overflowing or partly read number, and codes that are not
                // characters: zero, surrogates and anything past 0x10FFFF.
                if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || code > 0x10FFFF ||
                    (code >= 0xD800 && code <= 0xDFFF) || code == 0)
                    return malformed("bad character reference");
                pavoret::core::append_utf8(out, char32_t(code));
            } else {
                return malformed("unknown entity &" + std::string(entity) + ";");
            }
            pos_ = semi + 1;
        }
        if (!close_tag(tag.name)) return malformed("expected </" + tag.name + ">");
        // Checked once on the decoded result, so raw bytes and CDATA are covered alike.
        if (!valid_utf8(out))
            return std::unexpected(CodecError{CodecError::Kind::InvalidUtf8, "text is not valid UTF-8"});
        return out;
    }

    // Expects the start tag to be consumed already and, on success, leaves the cursor after the
    // matching end tag. For containers it calls itself once per child value.
    CodecResult<Value> parse(const Tag& tag, int depth) {
        if (depth > max_depth) return malformed("nesting too deep");
        if (tag.name == "dict" || tag.name == "array") {
            const bool dict = tag.name == "dict";
            Dictionary d;
            Array a;
            // A self-closing <dict/> or <array/> has no end tag, so the loop must not run for it.
            if (!tag.empty) {
                for (;;) {
                    skip_misc();
                    if (starts("</")) {
                        if (!close_tag(tag.name)) return malformed("expected </" + tag.name + ">");
                        break;
                    }
                    Tag item;
                    if (!open_tag(item)) return malformed("expected an element in <" + tag.name + ">");
                    std::string key;
                    if (dict) {
                        if (item.name != "key") return malformed("expected <key> in <dict>");
                        auto k = text_until_close(item);
                        if (!k) return std::unexpected(k.error());
                        key = std::move(*k);
                        skip_misc();
                        // item is reused for the value: open_tag overwrites both its name and its
                        // empty flag, so nothing of the key tag remains.
                        if (!open_tag(item)) return malformed("key without value");
                    }
                    auto value = parse(item, depth + 1);
                    if (!value) return value;
                    if (dict) d.read_entry(std::move(key), std::move(*value));
                    else a.push_back(std::move(*value));
                }
            }
            return dict ? Value(std::move(d)) : Value(std::move(a));
        }
        if (tag.name == "true" || tag.name == "false") {
            // <true></true> is taken as well as <true/>, with nothing but white space allowed
            // between the tags.
            if (!tag.empty && !close_tag(tag.name)) return malformed("expected </" + tag.name + ">");
            return Value(tag.name == "true");
        }
        if (tag.name == "string" || tag.name == "integer" || tag.name == "data" || tag.name == "real" ||
            tag.name == "date") {
            auto text = text_until_close(tag);
            if (!text) return std::unexpected(text.error());
            if (tag.name == "string") return Value(std::move(*text));
            if (tag.name == "integer") {
                auto i = parse_integer(*text);
                if (!i) return malformed("bad integer \"" + *text + "\"");
                return Value(*i);
            }
            if (tag.name == "real") {
                auto r = parse_real(*text);
                if (!r) return malformed("bad real \"" + *text + "\"");
                return Value(*r);
            }
            if (tag.name == "date") {
                auto d = parse_date(*text);
                if (!d) return malformed("bad date \"" + *text + "\"");
                return Value(*d);
            }
            auto bytes = base64_decode(*text);
            if (!bytes) return malformed("bad base64 in <data>");
            return Value(Data(bytes->begin(), bytes->end()));
        }
        return malformed("unknown element <" + tag.name + ">");
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Builds the document in out_, which document() moves out, so an instance serves one call. On an
// error the partial text is dropped and the error alone is returned.
class XmlWriter {
public:
    CodecResult<std::string> document(const Value& v) {
        out_ =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        // Depth 0 puts the top value at the same indent as the plist tag.
        if (auto r = write(v, 0); !r) return std::unexpected(r.error());
        out_ += "</plist>\n";
        return std::move(out_);
    }

private:
    // Appends s with markup characters escaped. Both whole-string checks come before anything is
    // appended.
    CodecResult<void> text(std::string_view s) {
        if (!valid_utf8(s))
            return std::unexpected(CodecError{CodecError::Kind::InvalidUtf8, "text is not valid UTF-8"});
        // U+FFFE and U+FFFF are not XML characters.
        if (s.find("\xEF\xBF\xBE") != std::string_view::npos || s.find("\xEF\xBF\xBF") != std::string_view::npos)
            return std::unexpected(CodecError{CodecError::Kind::Unsupported, "text holds U+FFFE or U+FFFF"});
        // Going byte by byte is fine for UTF-8: the characters tested are ASCII and do not occur
        // inside a multi-byte sequence.
        for (char c : s) {
            if (std::uint8_t(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return std::unexpected(CodecError{CodecError::Kind::Unsupported, "text holds a control character"});
            // A reader turns a raw CR into LF.
            if (c == '\r') out_ += "&#13;";
            else if (c == '&') out_ += "&amp;";
            else if (c == '<') out_ += "&lt;";
            else if (c == '>') out_ += "&gt;";
            else out_ += c;
        }
        return {};
    }

    // Writes s without escaping, so it is meant for fixed markup and numbers; text from a value
    // goes through element().
    void line(unsigned depth, std::string_view s) {
        out_.append(depth, '\t');
        out_ += s;
        out_ += '\n';
    }

    // Content stays on the line of its tags, because the reader would keep an added line break or
    // indent as part of a string.
    CodecResult<void> element(unsigned depth, std::string_view name, std::string_view content) {
        out_.append(depth, '\t');
        out_ += "<" + std::string(name) + ">";
        if (auto r = text(content); !r) return r;
        out_ += "</" + std::string(name) + ">\n";
        return {};
    }

    CodecResult<void> write(const Value& v, unsigned depth) {
        // There is no counting pass as in the binary writer, so the limit is tested on the way
        // down, after part of the output is built.
        if (depth > max_depth) return std::unexpected(CodecError{CodecError::Kind::Unsupported, "nesting too deep"});
        switch (v.type()) {
        case Value::Type::Dictionary: {
            const Dictionary& d = *v.as_dictionary();
            if (d.empty()) {
                line(depth, "<dict/>");
                return {};
            }
            line(depth, "<dict>");
            for (const auto& [k, value] : d) {
                // Each key comes directly before its value, the order parse() requires.
                if (auto r = element(depth + 1, "key", k); !r) return r;
                if (auto r = write(value, depth + 1); !r) return r;
            }
            line(depth, "</dict>");
            return {};
        }
        case Value::Type::Array: {
            const Array& a = *v.as_array();
            if (a.empty()) {
                line(depth, "<array/>");
                return {};
            }
            line(depth, "<array>");
            for (const auto& value : a)
                if (auto r = write(value, depth + 1); !r) return r;
            line(depth, "</array>");
            return {};
        }
        case Value::Type::Boolean: line(depth, *v.as_boolean() ? "<true/>" : "<false/>"); return {};
        case Value::Type::Integer: return element(depth, "integer", v.as_integer()->text());
        case Value::Type::Real: {
            const double r = *v.as_real();
            // Written by hand, since to_chars may give a NaN a sign or a suffix.
            if (std::isnan(r)) return element(depth, "real", "nan");
            if (std::isinf(r)) return element(depth, "real", r < 0 ? "-inf" : "inf");
            char buf[64];
            // Gives the shortest text that reads back as the same double, 0.1 as "0.1". That is
            // far below 64 characters, so the error code needs no test.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r);
            // to_chars adds no terminating zero, so the length comes from the end pointer.
            return element(depth, "real", std::string_view(buf, std::size_t(end - buf)));
        }
        case Value::Type::Data: {
            const Data& d = *v.as_data();
            return element(depth, "data",
                           base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
        }
        case Value::Type::Date: {
            // A date may have no text form, in which case the whole write fails instead of leaving
            // the value out.
            auto text = v.as_date()->rfc3339();
            if (!text) return std::unexpected(CodecError{CodecError::Kind::Unsupported, "date out of range"});
            return element(depth, "date", *text);
        }
        case Value::Type::String: return element(depth, "string", *v.as_string());
        case Value::Type::Uid: {
            // XML has no UID element; keyed archives write this dictionary.
            line(depth, "<dict>");
            // parse() has no case for this key, so reading the output gives a dictionary with one
            // integer, not a Uid.
            line(depth + 1, "<key>CF$UID</key>");
            line(depth + 1, "<integer>" + std::to_string(v.as_uid()->value) + "</integer>");
            line(depth, "</dict>");
            return {};
        }
        }
        return {};
    }

    std::string out_;
};

}  // namespace

CodecResult<Value> from_xml(std::string_view xml) {
    // A byte-order mark is allowed before the declaration.
    if (xml.substr(0, 3) == "\xEF\xBB\xBF") xml.remove_prefix(3);
    // Text without a CR is read in place, which saves the copy made below.
    if (xml.find('\r') == std::string_view::npos) return XmlReader(xml).document();
    // Line ends are LF once read, as in any XML reader: CR LF and a lone CR
    // become LF (a CR written as &#13; stays).
    std::string lf;
    lf.reserve(xml.size());
    // A CR before an LF is dropped and the LF is copied on the next turn, so CR LF gives one line
    // end, and "a", CR, "b" gives "a", LF, "b". Testing for the last position first keeps xml[i +
    // 1] in range.
    for (std::size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] != '\r') lf += xml[i];
        else if (i + 1 == xml.size() || xml[i + 1] != '\n') lf += '\n';
    }
    // The reader views lf, which lives until this call has returned its result.
    return XmlReader(lf).document();
}

CodecResult<std::string> to_xml(const Value& value) { return XmlWriter().document(value); }

}  // namespace ostrel::plist
