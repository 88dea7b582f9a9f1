#pragma once

#include <QByteArray>
#include <QString>

// Texts that Orvo puts inside the JSON strings of its hand-built replies.
namespace jsontext {

// `text` as the inside of a JSON string: quote, backslash and the control
// characters below 0x20 escaped, every other byte as it is. Bytes of 0x80 and
// above are never touched, so Latin-1 and UTF-8 text both pass unchanged.
QByteArray escaped(const QByteArray &text);

// `name` as 8-bit Latin-1 text, the way the module listing has always written
// names: every character beyond Latin-1 becomes one "?", also one that takes
// two UTF-16 units.
QByteArray latin1(const QString &name);

} // namespace jsontext
