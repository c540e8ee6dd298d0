// The Arrow face of the _kestro module: record batches through the Arrow
// PyCapsule interface, planning and reading splits, writing Arrow data.
#pragma once

#include <Python.h>

// Adds the Arrow types and functions to the module; 0, or -1 with a Python
// exception set. Called once from the module's initialisation.
int kestroArrowRegister(PyObject *module);
