/*
 * Turns JSON reply bodies into an instrument or a list of symbol suggestions. Both readers first
 * parse the whole text and require an object at the top, failing otherwise; after that they are
 * lenient, and a member that is absent or of the wrong JSON type is left unset instead of failing
 * the read. The small field helpers hold that leniency, keep no state and need an object to look
 * in.
 */
#include "dxtrade/interim_readers.h"

#include <nlohmann/json.hpp>

namespace quorvane::dxtrade {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> number(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A number written with a fraction or exponent counts as a float, so 2 is read but 2.0 gives none.
std::optional<std::int32_t> int32(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int32_t>();
}

// Accepts ids sent as text or as a number: "42" and 42 both give 42 as text. Null counts as
// absent.
std::optional<std::string> id_text(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

Result<json> parse(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        // The library reports bad syntax by throwing; the exception ends here and callers see only
        // a Result.
        return fail(Error::json(e.what()));
    }
}

}  // namespace

Result<Instrument> parse_instrument_json(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return fail(doc.error());
    // find on a non-object just returns end(), so without this check a body of [] would pass as an
    // instrument with no fields.
    if (!doc->is_object()) return fail(Error::json("expected an instrument object"));
    const json& o = *doc;
    Instrument i;
    i.id = id_text(o, "id");
    i.symbol = text(o, "symbol");
    i.description = text(o, "description");
    i.instrument_type = text(o, "type");
    i.subtype = text(o, "subtype");
    i.currency = text(o, "currency");
    i.currency_precision = int32(o, "currencyPrecision");
    i.precision = int32(o, "precision");
    i.pips_size = number(o, "pipsSize");
    i.quantity_increment = number(o, "quantityIncrement");
    i.quantity_precision = int32(o, "quantityPrecision");
    i.price_increment = number(o, "priceIncrement");
    i.lot_size = number(o, "lotSize");
    i.multiplier = number(o, "multiplier");
    if (const auto it = o.find("open"); it != o.end() && it->is_boolean()) i.open = it->get<bool>();
    i.trading_hours = text(o, "tradingHours");
    if (const auto it = o.find("additionalFields"); it != o.end() && it->is_object()) {
        std::map<std::string, std::string> fields;
        // Non-string values keep their JSON text: 5 becomes "5", and null becomes "null" instead
        // of being dropped.
        for (const auto& [k, v] : it->items()) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
        i.additional_fields = std::move(fields);
    }
    return i;
}

Result<std::vector<SymbolSuggest>> parse_suggestions_json(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(Error::json("expected a suggestion object"));
    std::vector<SymbolSuggest> out;
    const auto root = doc->find("root");
    // A missing or mistyped root or suggests means no matches: an empty list, not an error.
    if (root == doc->end() || !root->is_object()) return out;
    const auto suggests = root->find("suggests");
    if (suggests == root->end() || !suggests->is_array()) return out;
    for (const auto& s : *suggests) {
        // Skipped entries leave no gap, so the result can be shorter than the array.
        if (!s.is_object()) continue;
        SymbolSuggest x;
        x.id = id_text(s, "id");
        x.symbol = text(s, "name");
        x.description = text(s, "description");
        x.instrument_type = text(s, "type");
        x.exchange = text(s, "exchange");
        x.tick_size = number(s, "tickSize");
        out.push_back(std::move(x));
    }
    return out;
}

}  // namespace quorvane::dxtrade
