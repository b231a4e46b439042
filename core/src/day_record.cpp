/*
 * Computes realized profit, commissions and share counts per symbol and in total by matching fills
 * first in, first out against open lots. day_record seeds a symbol's lots from its start position,
 * walks the usable fills in time order and then sums the symbols. start_positions works backwards
 * from current positions and the fills since the start to the kind of list day_record takes. A
 * profit or commission that cannot be known is an empty optional, and add carries that into the
 * totals.
 */
#include "quorvane/day_record.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

namespace quorvane {
namespace {

// Share counts below this are taken for zero: quantities come as binary
// floats from the wire.
constexpr double kEpsilon = 1e-9;

double money(double value) { return std::round(value * 1e6) / 1e6; }

std::optional<double> money(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    return money(*value);
}

// Shares bought or sold at one price, still open; all lots of a symbol have
// the same sign.
struct Lot {
    double quantity;  // signed
    std::optional<double> price;
    bool from_start;
};

double signed_quantity(const Fill& f) { return f.side == OrderSide::Buy ? f.quantity : -f.quantity; }

std::string position_symbol(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return {};
}

// Whether a fill can enter the figures: a NaN or a price of 0 or below
// would make every total a guess, and without its time its place in the
// FIFO order is not known.
bool usable(const Fill& f) {
    const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    // A missing commission does not exclude the fill; it only makes the commission totals unknown.
    return !f.time_unknown && positive(f.price) && positive(f.quantity) &&
           (!f.commission || std::isfinite(*f.commission));
}

std::optional<double> add(const std::optional<double>& total, const std::optional<double>& part) {
    if (!total || !part) return std::nullopt;
    return *total + *part;
}

}  // namespace

DayRecord day_record(const std::vector<Fill>& fills, const std::vector<StartPosition>& start) {
    std::vector<const Fill*> ordered;
    ordered.reserve(fills.size());
    for (const auto& f : fills) ordered.push_back(&f);
    DayRecord record;
    record.fill_realized.assign(fills.size(), 0.0);
    // Stable, so fills with the same time_ms keep their input order, which decides the lots they
    // close.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Fill* a, const Fill* b) { return a->time_ms < b->time_ms; });

    struct Book {
        SymbolDay day;
        std::deque<Lot> lots;
        bool unknown_cost_closed = false;
        double realized = 0;
        std::optional<double> commissions = 0.0;
    };
    std::map<std::string, Book> books;
    // The first usable fill of a symbol creates its book and queues any start holding ahead of the
    // day's own lots, so it is closed first. A start position without usable fills gets no book
    // and does not appear in the result.
    const auto book_of = [&](const std::string& symbol) -> Book& {
        auto [it, inserted] = books.try_emplace(symbol);
        if (inserted) {
            it->second.day.symbol = symbol;
            const auto held = std::find_if(start.begin(), start.end(),
                                           [&](const StartPosition& s) { return s.symbol == symbol; });
            if (held != start.end() && std::fabs(held->quantity) > kEpsilon) {
                it->second.day.start_quantity = held->quantity;
                it->second.day.start_cost = held->cost;
                it->second.lots.push_back({held->quantity, held->cost, true});
            }
        }
        return it->second;
    };

    for (const Fill* f : ordered) {
        // ordered holds pointers into fills, so the difference gives the fill's input index
        // whatever the sort did.
        auto& realized = record.fill_realized[static_cast<std::size_t>(f - fills.data())];
        if (!usable(*f)) {
            realized.reset();
            ++record.left_out;
            continue;
        }
        Book& b = book_of(f->symbol);
        ++b.day.fills;
        (f->side == OrderSide::Buy ? b.day.bought : b.day.sold) += f->quantity;
        b.commissions = add(b.commissions, f->commission);
        double left = signed_quantity(*f);
        // Closes the oldest lots while the fill goes against them. With lots of 100 at 10 and 50
        // at 12, a sell of 120 at 13 takes 100 for 300 and 20 for 20: realized 320, with 30 left
        // at 12.
        while (std::fabs(left) > kEpsilon && !b.lots.empty() && (b.lots.front().quantity > 0) != (left > 0)) {
            Lot& lot = b.lots.front();
            const double matched = std::min(std::fabs(left), std::fabs(lot.quantity));
            const double direction = lot.quantity > 0 ? 1.0 : -1.0;
            if (lot.price) {
                // direction turns the sign for shorts: 5 sold at 10 and bought back at 8 give 5 *
                // (8 - 10) * -1 = 10.
                const double part = matched * (f->price - *lot.price) * direction;
                b.realized += part;
                if (realized) *realized += part;
            } else {
                b.unknown_cost_closed = true;
                // Once empty it stays empty, even if later lots closed by this fill have a cost.
                realized.reset();
            }
            if (lot.from_start) b.day.closed_from_start += matched;
            lot.quantity -= matched * direction;
            left += matched * direction;
            if (std::fabs(lot.quantity) <= kEpsilon) b.lots.pop_front();
        }
        // What finds no opposite lot opens a new one: a sell of 150 against 100 held leaves a
        // short lot of 50.
        if (std::fabs(left) > kEpsilon) b.lots.push_back({left, f->price, false});
    }

    for (auto& r : record.fill_realized) r = money(r);
    // The totals must start from 0.0, since add returns empty if either side is empty.
    record.realized_pl = 0.0;
    record.commissions = 0.0;
    for (auto& [symbol, b] : books) {
        SymbolDay& d = b.day;
        d.end_quantity = d.start_quantity + d.bought - d.sold;
        if (std::fabs(d.end_quantity) <= kEpsilon) d.end_quantity = 0;
        if (!b.unknown_cost_closed) d.realized_pl = money(b.realized);
        d.commissions = money(b.commissions);
        record.bought += d.bought;
        record.sold += d.sold;
        record.fills += d.fills;
        record.realized_pl = add(record.realized_pl, d.realized_pl);
        record.commissions = add(record.commissions, d.commissions);
        record.symbols.push_back(std::move(d));
    }
    record.realized_pl = money(record.realized_pl);
    record.commissions = money(record.commissions);
    return record;
}

std::vector<StartPosition> start_positions(const std::vector<Position>& now, const std::vector<Fill>& since_start) {
    struct Seen {
        double now = 0;
        std::optional<double> cost_basis;
        double bought = 0;
        double sold = 0;
    };
    std::map<std::string, Seen> seen;
    for (const auto& p : now) {
        const std::string symbol = position_symbol(p);
        if (symbol.empty() || !p.quantity || !std::isfinite(*p.quantity)) continue;
        Seen& s = seen[symbol];
        s.now += *p.quantity;
        s.cost_basis = p.cost_basis;
    }
    for (const auto& f : since_start) (f.side == OrderSide::Buy ? seen[f.symbol].bought : seen[f.symbol].sold) += f.quantity;

    std::vector<StartPosition> out;
    for (const auto& [symbol, s] : seen) {
        // Undoes the fills: 70 now after selling 30 means 100 at the start. A symbol seen only in
        // fills has now at 0, so a holding sold off completely is still found.
        const double held = s.now - s.bought + s.sold;
        if (std::fabs(held) <= kEpsilon) continue;
        StartPosition start{symbol, held, std::nullopt};
        // Only reduced since the start, and still held on that side: the
        // broker's basis is still the start shares' own.
        const bool only_reduced = held > 0 ? s.bought <= kEpsilon : s.sold <= kEpsilon;
        // A start of 50 with 80 sold stands at -30 now; the basis then belongs to the new short,
        // so the start cost stays unknown.
        const bool same_side = held > 0 ? s.now > kEpsilon : s.now < -kEpsilon;
        if (only_reduced && same_side && s.cost_basis && std::isfinite(*s.cost_basis)) start.cost = s.cost_basis;
        out.push_back(std::move(start));
    }
    return out;
}

}  // namespace quorvane
