/*
 * Adds the record methods to an already bound class by setting Python functions on it. The
 * functions that need the field names share one list and read the values through the record's
 * attributes, so they work for any bound class. Pickling and __replace__ build a record by calling
 * its type with every field as a keyword, so each listed name must be both a readable attribute
 * and a constructor keyword.
 */
#include "common/records.hpp"

#include "common/signature.hpp"

namespace nyro::py {

namespace {

// Arrays are summarised, never printed in full: a 480 by 640 float32 array gives array(shape=(480,
// 640), dtype=float32).
std::string field_repr(nb::handle v) {
    if (is_ndarray(v)) {
        return "array(shape=" + py_repr(v.attr("shape")) + ", dtype=" + py_str(v.attr("dtype")) + ")";
    }
    return py_repr(v);
}

}  // namespace

// Arrays need their own path because == on them compares element by element and gives no single
// truth value. The same object is equal to itself even if it holds NaN, while two separate arrays
// with NaN in the same place are unequal. Equal numbers stored as int32 and int64 are unequal too.
bool field_equal(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    if (is_ndarray(a) || is_ndarray(b)) {
        if (!is_ndarray(a) || !is_ndarray(b)) return false;
        if (!a.attr("dtype").equal(b.attr("dtype"))) return false;
        return nb::cast<bool>(nb::module_::import_("numpy").attr("array_equal")(a, b));
    }
    return a.equal(b);
}

// The order of `fields` shows in the repr, in positional patterns and in the hash. Pass
// hashable=false for a class with an array field, since NumPy arrays cannot be hashed.
void add_record_protocol(nb::handle cls, std::vector<std::string> fields, bool hashable) {
    auto shared = std::make_shared<std::vector<std::string>>(std::move(fields));
    nb::list names;
    for (const auto& f : *shared) names.append(nb::str(f.c_str()));
    nb::setattr(cls, "__match_args__", nb::tuple(names));
    nb::setattr(cls, "_fields", nb::tuple(names));
    add_init_signature(cls);

    nb::setattr(cls, "__repr__", nb::cpp_function(
        [shared](nb::handle self) {
            // Takes the name from the object's actual type, so a subclass shows its own. Fields
            // x=1 and y=2 of a type P give "P(x=1, y=2)".
            std::string out = nb::cast<std::string>(nb::handle(Py_TYPE(self.ptr())).attr("__name__")) + "(";
            for (size_t i = 0; i < shared->size(); ++i) {
                if (i) out += ", ";
                out += (*shared)[i] + "=" + field_repr(self.attr((*shared)[i].c_str()));
            }
            return out + ")";
        }, nb::is_method(), nb::sig("def __repr__(self) -> str"), "The record as its type name and fields."));

    nb::setattr(cls, "__eq__", nb::cpp_function(
        [shared](nb::handle self, nb::handle other) -> nb::object {
            // The types must match exactly, so a subclass instance is not compared with a base one
            // here. If the other side declines too, Python falls back to identity.
            if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
            for (const auto& f : *shared)
                if (!field_equal(self.attr(f.c_str()), other.attr(f.c_str()))) return nb::bool_(false);
            return nb::bool_(true);
        }, nb::is_method(), nb::sig("def __eq__(self, other: object, /) -> bool"),
        "Field-by-field equality with a record of the same type (arrays by shape, dtype and content)."));

    nb::setattr(cls, "__ne__", nb::cpp_function(
        [](nb::handle self, nb::handle other) -> nb::object {
            // Goes through the attribute, so an __eq__ overridden in a subclass is honoured.
            // NotImplemented must be handed back as it is, because it is no bool to negate.
            nb::object r = self.attr("__eq__")(other);
            if (r.is(nb::handle(Py_NotImplemented))) return r;
            return nb::bool_(!nb::cast<bool>(r));
        }, nb::is_method(), nb::sig("def __ne__(self, other: object, /) -> bool"), "The negation of __eq__."));

    if (hashable) {
        nb::setattr(cls, "__hash__", nb::cpp_function(
            [shared](nb::handle self) {
                nb::list vals;
                // Equal records share type and fields, so they hash alike. Two types of the same
                // name may collide, which is harmless because __eq__ compares the types.
                vals.append(nb::handle(Py_TYPE(self.ptr())).attr("__name__"));
                for (const auto& f : *shared) vals.append(self.attr(f.c_str()));
                return nb::hash(nb::tuple(vals));
            }, nb::is_method(), nb::sig("def __hash__(self) -> int"), "The hash of the type name and the fields."));
    } else {
        // Setting __eq__ on an existing class leaves the inherited __hash__ in place; None makes
        // hash() raise TypeError instead.
        nb::setattr(cls, "__hash__", nb::none());
    }

    // Immutable: a copy is the record itself; pickling rebuilds it by keyword.
    nb::setattr(cls, "__copy__", nb::cpp_function([](nb::handle self) { return nb::borrow(self); }, nb::is_method(),
                                                  nb::sig("def __copy__(self) -> typing_extensions.Self"),
                                                  "The record itself: it is immutable."));
    // The memo is ignored and the field values are not copied, so an array field is shared with
    // the "copy".
    nb::setattr(cls, "__deepcopy__", nb::cpp_function(
        [](nb::handle self, nb::handle) { return nb::borrow(self); }, nb::is_method(),
        nb::sig("def __deepcopy__(self, memo: object, /) -> typing_extensions.Self"), "The record itself: it is immutable."));
    nb::setattr(cls, "__reduce__", nb::cpp_function(
        [shared](nb::handle self) {
            nb::dict kw;
            for (const auto& f : *shared) kw[f.c_str()] = self.attr(f.c_str());
            nb::object partial = nb::module_::import_("functools").attr("partial");
            // Pickle calls the first item with positional arguments only, so the keywords are
            // bound in a partial and the argument tuple is empty.
            return nb::make_tuple(partial(nb::handle(Py_TYPE(self.ptr())), **kw), nb::tuple());
        }, nb::is_method(), nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"),
        "Pickling: the record is rebuilt by keyword from its fields."));

    nb::setattr(cls, "__replace__", nb::cpp_function(
        [shared](nb::handle self, nb::kwargs changes) {
            // Starts from the current values and overlays the changes: x=1, y=2 with y=5 calls the
            // type with x=1, y=5. An unknown name raises before the constructor runs, so the error
            // names __replace__.
            nb::dict kw;
            for (const auto& f : *shared) kw[f.c_str()] = self.attr(f.c_str());
            for (auto [k, v] : changes) {
                std::string key = nb::cast<std::string>(k);
                if (std::find(shared->begin(), shared->end(), key) == shared->end())
                    throw nyro::TypeError(nb::cast<std::string>(nb::handle(Py_TYPE(self.ptr())).attr("__name__")) +
                                          ".__replace__() got an unexpected keyword argument " + ("'" + key + "'"));
                kw[k] = v;
            }
            return nb::handle(Py_TYPE(self.ptr()))(**kw);
        }, nb::is_method(), nb::sig("def __replace__(self, **changes: typing.Any) -> typing_extensions.Self"),
        "A new record with the given fields replaced (copy.replace); TypeError for a name that is no field."));
}

}  // namespace nyro::py
