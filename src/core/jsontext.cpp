/*
 * Turns values into the text a page's script would see. escaped makes bytes safe to put between
 * the quotes of a JSON string, and the QString overload goes through UTF-8 first. latin1 narrows a
 * name to one byte per character. numberText follows ECMAScript Number::toString, and scriptText
 * uses it for doubles while calling itself on each array element.
 */
#include "core/jsontext.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace jsontext {

QByteArray escaped(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

QByteArray escaped(const QString &text)
{
    return escaped(text.toUtf8());
}

QByteArray latin1(const QString &name)
{
    QByteArray out;
    out.reserve(name.size());
    // toUcs4 joins a surrogate pair into one code point, so a character beyond the BMP yields a
    // single '?', not two.
    for (const char32_t c : name.toUcs4())
        out.append(c <= 0xff ? static_cast<char>(c) : '?');
    return out;
}

QByteArray numberText(double d)
{
    if (std::isnan(d))
        return QByteArrayLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    // -0 compares equal to 0, so it prints as "0" with no sign.
    if (d == 0)
        return QByteArrayLiteral("0");
    char buffer[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // double. The sign is dropped here and added back below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int k = static_cast<int>(digits.size());
    // n is where the decimal point falls. For 123.45, "1.2345e+02" gives digits "12345", k=5 and
    // n=3, so the second branch prints "123.45". For 1500, "1.5e+03" gives k=2 and n=4, so the
    // first branch pads to "1500".
    const int n = std::atoi(scientific.c_str() + e + 1) + 1;
    std::string out = d < 0 ? "-" : "";
    if (k <= n && n <= 21) {
        out += digits + std::string(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n)) + '.' + digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1)
            out += '.' + digits.substr(1);
        out += 'e';
        // For 1e21, k=1 and n=22, so it prints "1e+21". The exponent is n-1, with its sign always
        // written.
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return QByteArray::fromStdString(out);
}

QString scriptText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::fromLatin1(numberText(value.toDouble()));
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        // Array.prototype.join: null and undefined elements become empty text.
        QStringList parts;
        for (const QJsonValue &element : value.toArray())
            parts.append(element.isNull() || element.isUndefined() ? QString() : scriptText(element));
        return parts.join(QLatin1Char(','));
    }
    case QJsonValue::Object:
        return QStringLiteral("[object Object]");
    case QJsonValue::Null:
        return QStringLiteral("null");
    // Undefined leaves the switch and gets the text "undefined" below.
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("undefined");
}

} // namespace jsontext
