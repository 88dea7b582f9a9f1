#pragma once
// Helpers shared by the parts of ModbusEngine.

#include "http/parametermap.h"

namespace enginesupport {

// A request number: decimal text, anything else counts as 0.
inline int requestNumber(const ParameterMap &params, const char *name)
{
    bool ok = false;
    const int value = params.value(name).trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace enginesupport
