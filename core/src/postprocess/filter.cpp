/*
 * Gives a filter its fallback behaviour: apply hands the input back, reset does nothing, and the
 * control table holds one switch, which enabled reads.
 */
#include "nyro/postprocess/filter.hpp"

namespace nyro {

Filter::Filter() { set_control_table(base_table()); }
Filter::~Filter() = default;

std::string Filter::slug() const { return ""; }
std::string Filter::label() const { return ""; }
std::string Filter::operates_on() const { return ""; }
void Filter::reset() {}
cv::Mat Filter::apply(const cv::Mat& x) { return x; }

bool Filter::enabled() const { return controls::as_bool(control_get("enabled")); }

std::shared_ptr<const controls::Table> Filter::base_table() {
    static const std::shared_ptr<const controls::Table> table =
        std::make_shared<const controls::Table>(controls::Table{controls::bool_control("enabled", false, "Enabled")});
    return table;
}

std::shared_ptr<const controls::Table> Filter::extend_table(const controls::Table& own) {
    // Copied before appending, because the base table is one static object shared by the callers
    // of base_table.
    auto t = std::make_shared<controls::Table>(*base_table());
    t->insert(t->end(), own.begin(), own.end());
    return t;
}

}  // namespace nyro
