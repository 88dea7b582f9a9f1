#pragma once

#include "http/parametermap.h"

#include <QByteArray>

// The request target as the client sent it, taken apart: the path, decoded
// once, and the query's parameters.
namespace requesttarget {

// The decoded path of an origin-form ("/a%20b?x=1") or absolute-form
// ("http://127.0.0.1:8088/a?x=1") target; "/" when it names none.
QByteArray path(const QByteArray &target);

// The raw query of a target: everything after the first '?', without a fragment.
QByteArray query(const QByteArray &target);

// Adds the parameters of url-encoded text ("a=1&b=x+y") to `map`: each name
// and value decoded once ('+' is a blank), a name without '=' has an empty
// value, and a name already in `map` keeps its value.
void addParameters(const QByteArray &text, ParameterMap &map);

} // namespace requesttarget
