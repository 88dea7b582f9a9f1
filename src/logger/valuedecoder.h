#pragma once
// Register values decoded from the words a device holds, the same way the
// registers page decodes them (www/modules/registers/formats.js): the same
// formats, byte orders and texts, down to the digits of a float. A log written
// here and a value read on the page therefore show identically.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace logger {

enum class ValueKind { Int, Float, Hex, Bin, Text, Bit };

struct FormatSpec
{
    const char *id;
    ValueKind kind;
    int words;          // 16-bit words per value; 0 for a bit, -1 for the row's own length
    bool isSigned = false;
    bool reg32 = false; // one Enron/Daniel 32-bit register
};

// The format of that name ("int16", "float32r", "bit", ...), or null.
const FormatSpec *formatSpec(QStringView id);
// A byte order name: "ABCD", "CDAB", "BADC" or "DCBA".
bool isByteOrder(QStringView order);

struct DecodedValue
{
    QByteArray text;              // as shown (64-bit integers exactly, shortest floats)
    std::optional<double> number; // for charts; none for texts, bit patterns and non-finite floats
};

// Decodes the words of one value, in the order the device holds them.
// `decimals` is -1 for the shortest exact form of a float.
DecodedValue decodeValue(const FormatSpec &format, std::span<const std::uint16_t> words, QStringView order,
                         int decimals = -1);

// Numbers in the script's shortest form are jsontext::numberText.
// Number.prototype.toFixed: `digits` (0..20) decimals, halves rounded away from zero.
QByteArray scriptFixedText(double v, int digits);
// The shortest text of at most nine significant digits that reads back as the
// same single-precision value.
QByteArray float32Text(float v);

} // namespace logger
