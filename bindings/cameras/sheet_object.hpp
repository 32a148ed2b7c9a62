// The Python face of the camera catalogue, shared by the catalogue module and
// the model modules (and by any module that needs the core sheet behind a
// Python HardwareSheet).
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "common/common.hpp"
#include "nyro/catalogue/hardware_sheet.hpp"

namespace nyro::py::cameras {

inline constexpr const char* kCatalogueModule = "nyro_camera_sdk.cameras.hardware_sheet";

// A HardwareSheet as Python sees it: the four sequences exactly as given (so
// models that share a table share the very object) and the core sheet built
// from them, which every look-up runs on.
struct SheetObject {
    nb::object modes;
    nb::object controls;
    nb::object windows_controls;
    nb::object skus;
    catalogue::SheetPtr core;
};

// The core sheet behind a Python HardwareSheet; TypeError for anything else.
inline catalogue::SheetPtr core_sheet(nb::handle sheet) {
    SheetObject* s = nullptr;
    if (!nb::try_cast(sheet, s) || !s)
        throw nyro::TypeError("expected a HardwareSheet, got " +
                              nb::cast<std::string>(nb::handle(Py_TYPE(sheet.ptr())).attr("__name__")));
    return s->core;
}

template <class T>
nb::tuple records_tuple(const std::vector<T>& rows) {
    nb::list out;
    for (const T& r : rows) out.append(nb::cast(r));
    return nb::tuple(out);
}

inline nb::tuple texts_tuple(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts) out.append(nb::str(t.c_str(), t.size()));
    return nb::tuple(out);
}

// A Python sheet over Python sequences that already hold the core sheet's tables.
inline nb::object sheet_object(nb::object modes, nb::object controls, nb::object windows_controls, nb::object skus,
                               catalogue::SheetPtr core) {
    return nb::cast(SheetObject{std::move(modes), std::move(controls), std::move(windows_controls), std::move(skus),
                                std::move(core)},
                    nb::rv_policy::move);
}

// Makes the names a model module takes from another module its own attributes,
// as an import of them does.
inline void take_names(nb::module_& m, const nb::handle& from, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = from.attr(name);
}

// Takes the sheet `name` of the model module `module` as an attribute of its
// own and returns it: the family whose tables a sibling model shares.
inline nb::object take_family(nb::module_& m, const char* module, const char* name) {
    take_names(m, import(module), {name});
    return m.attr(name);
}

// The sheet of a model that shares every table of the sheet `family` (its
// modes and both control tables, the very objects) and lists its own SKUs.
inline nb::object sibling_sheet(nb::handle family, const catalogue::SheetPtr& core) {
    return sheet_object(family.attr("modes"), family.attr("controls"), family.attr("windows_controls"),
                        texts_tuple(*core->skus), core);
}

// Called first by a model module. The catalogue module defines the record
// types and then loads every model module; a model module therefore needs the
// catalogue loaded (or loading) before it builds its sheet. When a model module
// is imported before the catalogue, it steps aside: it leaves sys.modules, loads
// the catalogue (which loads a complete instance of this model module among the
// others) and takes over that instance's names. Returns true in that case: the
// caller has nothing left to do.
inline bool defer_to_catalogue(nb::module_& m) {
    nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
    if (modules.contains(kCatalogueModule)) return false;
    nb::object own = m.attr("__name__");
    if (modules.contains(own) && nb::handle(modules[own]).is(m)) nb::del(modules[own]);
    import(kCatalogueModule);
    if (!modules.contains(own)) {
        modules[own] = m;  // importlib expects the module it is loading in sys.modules
        return false;
    }
    nb::object loaded = modules[own];
    if (loaded.is(m)) return false;
    for (auto [key, value] : nb::borrow<nb::dict>(loaded.attr("__dict__"))) {
        std::string name = nb::cast<std::string>(key);
        if (name.rfind("__", 0) == 0) continue;
        nb::setattr(m, key, value);
    }
    return true;
}

}  // namespace nyro::py::cameras
