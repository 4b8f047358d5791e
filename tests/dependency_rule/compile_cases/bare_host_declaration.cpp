// A host function declared by hand, with no include at all.
namespace nimbrel::host {
unsigned ErrorFromErrno(int);
}

unsigned ErrorOfNoEntry() { return nimbrel::host::ErrorFromErrno(2); }
