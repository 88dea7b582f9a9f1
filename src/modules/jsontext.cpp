/*
 * Escapes bytes for the inside of a JSON string and narrows a QString to 8-bit Latin-1 text.
 */
#include "modules/jsontext.h"

#include <QList>

namespace jsontext {

QByteArray escaped(const QByteArray &text)
{
    static constexpr char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out;
}

QByteArray latin1(const QString &name)
{
    QByteArray out;
    out.reserve(name.size());
    // toUcs4 joins surrogate pairs, so a character beyond the BMP yields a single '?'.
    for (const char32_t c : name.toUcs4())
        out.append(c <= 0xff ? static_cast<char>(c) : '?');
    return out;
}

} // namespace jsontext
