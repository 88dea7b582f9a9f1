/*
 * Converts texts and JSON values into numbers by the script's conversion rules. scriptNumberOfText
 * trims the script's blank characters and handles the empty text, Infinity and the 0x/0o/0b
 * prefixes. It checks the decimal grammar by hand before passing the text to std::from_chars, and
 * it maps out-of-range results to an infinity or a zero. scriptNumber dispatches on the JSON type
 * and sends strings and arrays through that conversion.
 */
#include "logger/scriptvalue.h"

#include "core/jsontext.h"

#include <charconv>
#include <limits>
#include <string>

namespace logger {

namespace {

// The blank set is tab, vertical tab, form feed, space, no-break space, byte order mark, the line
// terminators LF, CR, U+2028 and U+2029, and any Unicode space separator.
bool isScriptSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x09 || u == 0x0b || u == 0x0c || u == 0x20 || u == 0xa0 || u == 0xfeff || u == 0x0a || u == 0x0d
           || u == 0x2028 || u == 0x2029 || c.category() == QChar::Separator_Space;
}

QString scriptTrim(const QString &s)
{
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && isScriptSpace(s.at(start)))
        ++start;
    while (end > start && isScriptSpace(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

// Builds the value digit by digit in a double, so a long hex text loses precision instead of
// overflowing. A character that is not a valid digit of the radix yields NaN, and so does an empty
// text. For example, "1F" in radix 16 gives 1*16+15 = 31.
double radixNumber(const QString &digits, int radix)
{
    if (digits.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    for (QChar c : digits) {
        const int d = c.isDigit() ? c.unicode() - '0' : (c.toLower().unicode() >= 'a' && c.toLower().unicode() <= 'z')
                                                            ? c.toLower().unicode() - 'a' + 10
                                                            : 99;
        if (d >= radix)
            return std::numeric_limits<double>::quiet_NaN();
        v = v * radix + d;
    }
    return v;
}

} // namespace

double scriptNumberOfText(const QString &raw)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QString t = scriptTrim(raw);
    // An empty or all-blank text is 0, not NaN.
    if (t.isEmpty())
        return 0;
    if (t == u"Infinity" || t == u"+Infinity")
        return std::numeric_limits<double>::infinity();
    if (t == u"-Infinity")
        return -std::numeric_limits<double>::infinity();
    // A size above 2 is required, so "0x" alone falls through to the decimal check and gives NaN.
    // A signed prefix such as "-0x10" also fails that check.
    if (t.size() > 2 && t.at(0) == u'0') {
        const QChar p = t.at(1).toLower();
        if (p == u'x')
            return radixNumber(t.mid(2), 16);
        if (p == u'o')
            return radixNumber(t.mid(2), 8);
        if (p == u'b')
            return radixNumber(t.mid(2), 2);
    }
    // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
    qsizetype i = 0;
    // This hand check rejects texts that from_chars would take, such as "inf" or "nan"; they have
    // no digits and give NaN.
    if (t.at(0) == u'+' || t.at(0) == u'-')
        ++i;
    qsizetype intDigits = 0, fracDigits = 0;
    while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
        ++i, ++intDigits;
    if (i < t.size() && t.at(i) == u'.') {
        ++i;
        while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
            ++i, ++fracDigits;
    }
    // A sign or a dot on its own, such as "+" or ".", gives NaN.
    if (intDigits + fracDigits == 0)
        return nan;
    if (i < t.size() && (t.at(i) == u'e' || t.at(i) == u'E')) {
        ++i;
        if (i < t.size() && (t.at(i) == u'+' || t.at(i) == u'-'))
            ++i;
        qsizetype expDigits = 0;
        while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
            ++i, ++expDigits;
        if (expDigits == 0)
            return nan;
    }
    if (i != t.size())
        return nan;
    std::string text = t.toStdString();
    // std::from_chars rejects a leading '+', so it is dropped here; a '-' is accepted as it is.
    if (text[0] == '+')
        text.erase(0, 1);
    double v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // The sign of the exponent decides the result: "1e400" becomes infinity, "1e-400" becomes 0
    // and "-1e400" becomes minus infinity. Without an exponent, only a text starting with "." or
    // "0." can underflow.
    if (res.ec == std::errc::result_out_of_range) {
        // Too large is an infinity, too small a zero, as in the script.
        const size_t e = text.find_first_of("eE");
        const size_t lead = text[0] == '-' ? 1 : 0;
        const bool tiny = e != std::string::npos ? text[e + 1] == '-' : text[lead] == '.' || text.compare(lead, 2, "0.") == 0;
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return text[0] == '-' ? -magnitude : magnitude;
    }
    return v;
}

// true becomes 1, false and null become 0, and an object or an undefined value becomes NaN. An
// array is converted through its jsontext::scriptText.
double scriptNumber(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Double: return v.toDouble();
    case QJsonValue::Bool: return v.toBool() ? 1 : 0;
    case QJsonValue::Null: return 0;
    case QJsonValue::String: return scriptNumberOfText(v.toString());
    case QJsonValue::Array: return scriptNumberOfText(jsontext::scriptText(v));
    case QJsonValue::Object:
    case QJsonValue::Undefined: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

bool isNullish(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull();
}

} // namespace logger
