// The data logger decodes, reads maps and plans requests exactly as the
// registers page does: the page's own answers are kept in
// tests/fixtures/page-vectors.json (written from the page's modules by
// page_vectors.mjs, and checked against them by a node test).

#include "logger/registermap.h"
#include "logger/valuedecoder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>

using namespace logger;

class TestLoggerPageParity : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void decodingMatchesThePage();
    void mapsReadAsThePageReadsThem();
    void readsArePlannedAsThePagePlansThem();

private:
    QJsonObject vectors;
};

void TestLoggerPageParity::initTestCase()
{
    QFile file(QStringLiteral(ORVO_FIXTURES_DIR "/page-vectors.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    vectors = QJsonDocument::fromJson(file.readAll()).object();
    // Without a floor on the case count, an empty or truncated file would pass every test. A file
    // that fails to parse yields an empty object, and each loop below would then run zero times.
    // More than 1000 decode cases must be present.
    QVERIFY(vectors.value(QLatin1String("decode")).toArray().size() > 1000);
}

void TestLoggerPageParity::decodingMatchesThePage()
{
    // Mismatches are counted rather than stopping at the first one, so one run shows how
    // widespread a difference is. Only the first 20 are printed, to keep the log readable.
    int failures = 0;
    for (const QJsonValue &entry : vectors.value(QLatin1String("decode")).toArray()) {
        const QJsonObject c = entry.toObject();
        const FormatSpec *spec = formatSpec(c.value(QLatin1String("format")).toString());
        // An unknown format name ends this test at once, because QVERIFY returns from the
        // function.
        QVERIFY(spec);
        std::vector<std::uint16_t> words;
        for (const QJsonValue &w : c.value(QLatin1String("words")).toArray())
            words.push_back(static_cast<std::uint16_t>(w.toInt()));
        const QJsonValue decimals = c.value(QLatin1String("decimals"));
        const DecodedValue got = decodeValue(*spec, words, c.value(QLatin1String("order")).toString(),
                                             decimals.isDouble() ? decimals.toInt() : -1);
        const QByteArray wantText = c.value(QLatin1String("text")).toString().toUtf8();
        const QJsonValue wantNumber = c.value(QLatin1String("number"));
        // A null "number" in the fixture means the decoder must give no number at all. Otherwise
        // the comparison is exact `==` with no tolerance, so 0.1 against 0.10000000000000002
        // counts as a failure.
        const bool numberOk = wantNumber.isNull() ? !got.number
                                                  : got.number && *got.number == wantNumber.toDouble();
        if (got.text != wantText || !numberOk) {
            if (++failures <= 20)
                qWarning().noquote() << QJsonDocument(c).toJson(QJsonDocument::Compact) << "got" << got.text
                                     << (got.number ? QByteArray::number(*got.number, 'g', 17) : QByteArray("none"));
        }
    }
    QCOMPARE(failures, 0);
}

void TestLoggerPageParity::mapsReadAsThePageReadsThem()
{
    for (const QJsonValue &entry : vectors.value(QLatin1String("maps")).toArray()) {
        const QJsonObject c = entry.toObject();
        const QByteArray text = c.value(QLatin1String("text")).toString().toUtf8();
        QString error;
        const std::optional<RegisterMap> map = parseRegisterMap(text, &error);
        // A case carrying an "error" member must be refused.
        if (c.contains(QLatin1String("error"))) {
            QVERIFY2(!map, text.constData());
            // Row-level refusals are worded as on the page; the page says "file" where Orvo says "register map".
            const QString want = c.value(QLatin1String("error")).toString();
            if (want.startsWith(QLatin1String("row ")))
                QCOMPARE(error, want);
            else
                QVERIFY2(!error.isEmpty(), text.constData());
            continue;
        }
        QVERIFY2(map, qPrintable(QString::fromUtf8(text) + QStringLiteral(" -> ") + error));
        QCOMPARE(map->notation, c.value(QLatin1String("notation")).toString());
        QJsonArray rows;
        for (const MapRow &row : map->rows)
            rows.append(rowJson(row));
        // Rows are compared as the JSON that rowJson produces, so every field's name, type and
        // value must agree with the fixture.
        QCOMPARE(rows, c.value(QLatin1String("rows")).toArray());
        // What a session keeps reads back as the same rows.
        const std::optional<RegisterMap> again = parseRegisterMap(registerMapJson(*map), &error);
        QVERIFY(again);
        // The sizes are checked first so that index i below is valid in both row lists.
        QCOMPARE(again->rows.size(), map->rows.size());
        for (size_t i = 0; i < map->rows.size(); ++i)
            QCOMPARE(rowJson(again->rows[i]), rowJson(map->rows[i]));
    }
}

void TestLoggerPageParity::readsArePlannedAsThePagePlansThem()
{
    // This maps each table to the name the fixture uses. Looking up a table not listed here would
    // give an empty string.
    static const QMap<modbus::Table, QString> tables{{modbus::Table::Coils, QStringLiteral("coils")},
                                                     {modbus::Table::DiscreteInputs, QStringLiteral("discrete")},
                                                     {modbus::Table::InputRegisters, QStringLiteral("input")},
                                                     {modbus::Table::HoldingRegisters, QStringLiteral("holding")}};
    for (const QJsonValue &entry : vectors.value(QLatin1String("plans")).toArray()) {
        const QJsonObject c = entry.toObject();
        QString error;
        const std::optional<RegisterMap> map = parseRegisterMap(c.value(QLatin1String("text")).toString().toUtf8(), &error);
        QVERIFY2(map, qPrintable(error));
        // Every row of the map is requested, by its indices 0..n-1.
        std::vector<int> all(map->rows.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = static_cast<int>(i);
        // "alone" holds the row indices the fixture passes to planReads as its third argument.
        std::set<int> alone;
        for (const QJsonValue &i : c.value(QLatin1String("alone")).toArray())
            alone.insert(i.toInt());
        QJsonArray plan;
        for (const ReadGroup &g : planReads(*map, all, alone)) {
            QJsonArray members;
            for (const ReadGroup::Member &m : g.members)
                members.append(QJsonArray{m.row, m.offset});
            // The coil and discrete-input tables give "bits". For the others, enron32 chooses
            // "reg32" over "words".
            const bool bits = g.request.table == modbus::Table::Coils || g.request.table == modbus::Table::DiscreteInputs;
            plan.append(QJsonObject{
                {QStringLiteral("table"), tables.value(g.request.table)},
                {QStringLiteral("unit"), g.request.unit < 0 ? QJsonValue(QString()) : QJsonValue(g.request.unit)},
                {QStringLiteral("kind"), bits ? QStringLiteral("bits") : g.request.enron32 ? QStringLiteral("reg32") : QStringLiteral("words")},
                {QStringLiteral("start"), g.request.address},
                {QStringLiteral("count"), g.request.count},
                {QStringLiteral("rows"), members},
            });
        }
        // The whole plan is compared as one array, so the order of the groups matters as well as
        // their contents.
        QCOMPARE(plan, c.value(QLatin1String("plan")).toArray());
    }
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLoggerPageParity)
#include "tst_logger_pageparity.moc"
