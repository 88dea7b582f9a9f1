#pragma once
// What the parts of DataLogger (datalogger*.cpp) share; nothing else uses it.

#include "http/parametermap.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace logger::loggersupport {

QByteArray json(const QJsonObject &object);
// {"error":"<text>"}.
QByteArray errorReply(const QString &text);

// A whole number written plainly (digits, an optional minus); nothing else.
std::optional<qint64> wholeNumber(const QByteArray &text);

// The "session" parameter: a session number, or none and the reason in `error`.
std::optional<qint64> sessionParameter(const ParameterMap &params, QString *error);

// A session whose stored map cannot be read any more.
QString unreadableMap(qint64 session, const QString &why);

} // namespace logger::loggersupport
