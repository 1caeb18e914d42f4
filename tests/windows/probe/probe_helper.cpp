// The helper DLL of the probe driver: stands for the support DLLs a vendor driver loads from
// its own folder.
extern "C" __declspec(dllexport) int probe_helper_answer() {
    return 42;
}
