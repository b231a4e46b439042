/*
 * Reads two REST replies into domain records: json::read_whole fills a struct through its field
 * table, and a reader failure comes back as Error::json with no partial result.
 */
#include "dxtrade/records.h"

namespace quorvane::dxtrade {

Result<Instrument> parse_instrument_json(std::string_view body) {
    Instrument instrument;
    std::string message;
    if (!json::read_whole(body, instrument, message)) return fail(Error::json(std::move(message)));
    return instrument;
}

Result<std::vector<SymbolSuggest>> parse_suggestions_json(std::string_view body) {
    SuggestResponse response;
    std::string message;
    if (!json::read_whole(body, response, message)) return fail(Error::json(std::move(message)));
    std::vector<SymbolSuggest> out;
    out.reserve(response.root.suggests.size());
    // Strings are moved out of the local response, which is dropped on return; the service's name
    // becomes the symbol and its type the instrument type.
    for (auto& s : response.root.suggests) {
        SymbolSuggest suggest;
        suggest.tick_size = s.tick_size;
        // A present id of null still counts as absent: the optional slot holds none.
        if (s.id) suggest.id = json::value_to_string(*s.id);
        suggest.symbol = std::move(s.name);
        suggest.description = std::move(s.description);
        suggest.instrument_type = std::move(s.type);
        suggest.exchange = std::move(s.exchange);
        out.push_back(std::move(suggest));
    }
    return out;
}

}  // namespace quorvane::dxtrade
