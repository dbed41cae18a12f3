// The values of a preview's rows as an editor can read them: the rows a
// preview macro saves are strict JSON (NaN and the infinities as the texts
// "NaN", "Infinity", "-Infinity", and infinite dates and timestamps as
// "Infinity" and "-Infinity" too; decimals with every digit, written
// positionally as the warehouses write them), columns of the
// same name each keep their value under a name of their own, binary values are
// hexadecimal text ("\x" and two digits a byte, as PostgreSQL writes bytea),
// and a value the warehouse's client cannot turn into a Python value (a date
// before year 1, an interval beyond Python's range) comes as the warehouse's
// text of it instead of failing the whole preview.
#pragma once

#include <functional>

#include "extension/idioms.hpp"

namespace vq::preview_values {

// Runs `body` (an in-process dbt run of a preview macro) with the conversion
// above in place, and takes it away afterwards. dbt's own conversion is left
// as it is everywhere else, and in a dbt run in a child process.
pybind11::object with_readable_values(pybind11::handle proj, const std::function<pybind11::object()>& body);

// The saved rows `text` as strict JSON: unchanged when they are (or are no
// JSON at all, or None); rows that a dbt run outside this process wrote with
// bare NaN or infinities are written again with those as text.
pybind11::object strict_json(pybind11::handle text);

}  // namespace vq::preview_values
