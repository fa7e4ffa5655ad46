// Module initialisation: creates the module, registers it, then runs the
// module's statements in order, leaving the namespace
//   __doc__, sys, os, pkgutil, std_modules,
//   quendify_python_imports, quendify_python_modules,
//   quendify_python_requirements
// (beside the import-system attributes the interpreter adds).
#include "../cleaners/line_scanner.hpp"
#include "../cleaners/string_set.hpp"
#include "function_record.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "std_modules.hpp"

#include <new>
#include <initializer_list>
#include <string>

namespace quendify {

namespace {

// Single-phase initialisation: no per-module state, no method table; the
// functions are bound by the statements below.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quendify",  // m_name
    nullptr,     // m_doc
    -1,          // m_size
    nullptr,     // m_methods
    nullptr,     // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

// The interface version the module is created at: the interpreter's own
// constant, which every supported version defines as 1013.
constexpr int module_api_version = PYTHON_API_VERSION;
static_assert(module_api_version == 1013, "the module is created at interface version 1013");

const function_record* const module_functions[] = {
    &imports_record,
    &modules_record,
    &requirements_record,
};

// Binds `value` (a new reference, or nullptr after a failure) as `name`.
bool bind(PyObject* namespace_dict, const char* name, ref value) {
    return value && PyDict_SetItemString(namespace_dict, name, value.get()) == 0;
}

// The module's statements; false with the exception set at the first
// failure.
bool run_statements(PyObject* module) {
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (!bind(namespace_dict, "__doc__", borrow(Py_None))) return false;
    for (const char* standard_module : {"sys", "os", "pkgutil"}) {
        if (!bind(namespace_dict, standard_module, steal(PyImport_ImportModule(standard_module)))) {
            return false;
        }
    }
    if (!bind(namespace_dict, "std_modules", steal(make_std_modules()))) return false;
    for (const function_record* record : module_functions) {
        if (!bind(namespace_dict, record->name, steal(make_function(record, namespace_dict)))) {
            return false;
        }
    }
    return true;
}

// Takes the module out of the registry, keeping the pending exception.
void unregister(const std::string& module_name) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* registry = PyImport_GetModuleDict();
    if (PyMapping_DelItemString(registry, module_name.c_str()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

PyObject* initialise() {
    ref module = steal(PyModule_Create2(&module_definition, module_api_version));
    if (!module) return nullptr;
    // Module creation names the module after the package context when it is
    // imported as a submodule ("pkg.quendify"); the name it was given is the
    // one to register.
    const char* name = PyModule_GetName(module.get());
    if (!name) return nullptr;
    std::string module_name = name;
    // Registered before any statement runs, so that an import of the module
    // started from inside its own statements finds the partly built module.
    if (PyMapping_SetItemString(PyImport_GetModuleDict(), module_name.c_str(), module.get()) < 0) {
        return nullptr;
    }
    if (!run_statements(module.get())) {
        unregister(module_name);
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace quendify

PyMODINIT_FUNC PyInit_quendify(void) {
    using namespace quendify;
    if (!init_names() || !init_function_type() || !init_scanner_level() || !init_string_hash()) return nullptr;
    try {
        return initialise();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}
