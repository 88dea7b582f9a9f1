#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace jsontext {

// UTF-8 text to put between the quotes of a JSON string: quote, backslash and
// control characters escaped; everything else byte for byte, so ordinary
// names go out unchanged.
QByteArray escaped(const QString &text);
// The same for text that is already bytes (Latin-1 or UTF-8).
QByteArray escaped(const QByteArray &bytes);

// A name as 8-bit Latin-1 text: every character beyond Latin-1 becomes one
// "?", also one that takes two UTF-16 units.
QByteArray latin1(const QString &name);

// A number as a page's script prints it (ECMAScript Number::toString): the
// shortest digits that read back as the same double, in fixed notation for
// exponents from -6 to 20, else as d.ddde±n ("1e-7", "0" for -0, "1e+21").
QByteArray numberText(double d);

// The text a page's script would make of a JSON value (ECMAScript ToString):
// numbers in their shortest form ("1e-7", "0" for -0, "1e+21"), true/false,
// "null", arrays joined with commas (null elements empty), "[object Object]".
QString scriptText(const QJsonValue &value);

} // namespace jsontext
