// placeholder so the library has a source; removed once the module has code.
