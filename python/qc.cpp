// _kestro.qc_texts: the quality report of the records a Reader has left,
// gathered by the library (lib/qc.cpp) and written by it as JSON, HTML and
// FastQC's module text: the same texts the kestro qc command writes.

#include "module.h"
#include "reader.h"

#include <stdlib.h>

#include <memory>

namespace kestro_python {

namespace {

struct QcFree {
    void operator()(kestroQc *qc) const { kestroQcFree(qc); }
};

// A library text as a str (freed here); null with MemoryError set.
PyObject *takeText(char *text) {
    if (!text) return PyErr_NoMemory();
    PyObject *out = PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "surrogateescape");
    free(text);
    return out;
}

PyObject *qcTexts(PyObject *, PyObject *args) {
    PyObject *object;
    const char *name;
    if (!PyArg_ParseTuple(args, "Os:qc_texts", &object, &name)) return nullptr;
    if (!PyObject_TypeCheck(object, types.reader)) {
        PyErr_SetString(PyExc_TypeError, "qc_texts() takes a kestro.Reader");
        return nullptr;
    }
    Reader *reader = (Reader *)object;
    std::unique_ptr<kestroQc, QcFree> qc(kestroQcNew());
    if (!qc) return PyErr_NoMemory();
    for (;;) {
        const kestroRecordView *record = readerNext(reader);
        if (!record) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        kestroQcAddView(qc.get(), record);
    }
    const kestroQc *parts[1] = {qc.get()};
    const char *names[1] = {name};
    PyObject *json = takeText(kestroQcJson(qc.get(), name));
    PyObject *html = json ? takeText(kestroQcHtml(parts, names, 1, name)) : nullptr;
    PyObject *fastqc = html ? takeText(kestroQcFastqcData(qc.get(), name)) : nullptr;
    PyObject *out = fastqc ? PyTuple_Pack(3, json, html, fastqc) : nullptr;
    Py_XDECREF(json);
    Py_XDECREF(html);
    Py_XDECREF(fastqc);
    return out;
}

PyMethodDef qcFunctions[] = {
    {"qc_texts", qcTexts, METH_VARARGS,
     "qc_texts(reader, name) -> (json, html, fastqc_data): the quality report of the records the reader has "
     "left, as the kestro qc command writes it."},
    {nullptr},
};

}  // namespace

bool addQcFunctions(PyObject *module) { return PyModule_AddFunctions(module, qcFunctions) == 0; }

}  // namespace kestro_python
