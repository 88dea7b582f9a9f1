#pragma once
// A value of the registers page's map turned into a number the way the page's
// script does it, so that a map is checked in Orvo exactly as on the page. (The
// text of a value is jsontext::scriptText.)

#include <QJsonValue>
#include <QString>

namespace logger {

// ToNumber of a text: blanks around ignored, empty is 0, 0x/0o/0b prefixes, Infinity.
double scriptNumberOfText(const QString &text);
// ToNumber of a JSON value: a text as above, an array by its text, an object NaN.
double scriptNumber(const QJsonValue &v);
// Undefined or null: the fields a map may leave out.
bool isNullish(const QJsonValue &v);

} // namespace logger
