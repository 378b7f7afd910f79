#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "zir_candle", "Python module initialization", -1, nullptr};
PyMODINIT_FUNC PyInit_zir_candle(void) { return PyModule_Create(&def); }
