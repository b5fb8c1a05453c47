package main

import (
	"android/soong/android"
)

// checkImports makes aidl_interface's checks of an interface's imports, once every
// interface is loaded: the imported interface exists; a stable one is imported at a version
// it has (a frozen one, or the next unless it is marked frozen), an unstable one without a
// version; every backend enabled here is enabled there; and an interface with no owner
// imports none that has one (the two would not be frozen together).
func checkImports(ctx android.BottomUpMutatorContext, registry *aidlRegistry) {
	m, ok := ctx.Module().(*aidlInterface)
	if !ok {
		return
	}
	for _, imp := range m.properties.Imports {
		name, version := parseImport(imp)
		other, ok := registry.lookUpInterface(name)
		if !ok {
			ctx.PropertyErrorf("imports", "import does not exist: %s", name)
			continue
		}
		candidates := other.candidateVersions()
		switch {
		case version == "" && !other.unstable:
			ctx.PropertyErrorf("imports", "%q depends on %q but does not specify a version (must be one of %q)", m.Name(), name, candidates)
		case version != "" && !contains(candidates, version):
			ctx.PropertyErrorf("imports", "%q depends on %q version %q (%q), which doesn't exist: the version must be one of %q", m.Name(), name, version, imp, candidates)
		}
		for lang, enabled := range m.backends() {
			if enabled && !other.backends[lang] {
				ctx.PropertyErrorf("backend."+lang+".enabled", "the %s backend is not enabled in the imported AIDL interface %q", lang, name)
			}
		}
		if m.Owner() == "" && other.owner != "" {
			ctx.PropertyErrorf("imports", "%q imports %q, an interface owned by %q, which is not allowed: the owned interface will not be frozen at the same time", m.Name(), name, other.owner)
		}
	}
}
