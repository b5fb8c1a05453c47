package main

import (
	"fmt"
	"path"
	"regexp"
	"strconv"
	"strings"
	"sync"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint/proptools"
)

// A stand-in for the platform's aidl_interface, which lives with the aidl tool's build rules
// rather than in build/soong. Its properties carry the names and types that aidl_interface
// documents, so that a misspelt or mistyped property fails here as on a device; its load
// hook makes the module's own checks of stability and versions and defines its C++
// libraries (ndk and cpp backends) under the names aidl_interface gives them:
//   - a stable interface: <name>-V<N>-<backend> for every frozen version N whose API dump
//     exists (aidl_api/<name>/<N>/), and for the next version, unfrozen;
//   - an unstable one: its next version is empty and it has no other, so one library,
//     <name>-<backend>.
// A backend that is not enabled has no library; ndk and cpp are enabled unless disabled.
// Each library links the libraries of the same backend and version of its imports; a
// mutator checks the imports as aidl_interface does (imports.go), and another fails a module
// that reaches two versions of one interface (checks.go). It generates no code.
// The API dumps and their .hash files are checked by scripts/checks/aidl_api.sh, which also
// dumps the sources with the aidl compiler.

type CommonBackendProperties struct {
	Enabled         *bool
	Apex_available  []string
	Min_sdk_version *string
	Gen_trace       *bool
}

type NativeBackendProperties struct {
	CommonBackendProperties
	Additional_shared_libraries []string
	Cflags                      []string
	Ldflags                     []string
	Gen_log                     *bool
	cc.VndkProperties
}

type aidlInterfaceProperties struct {
	cc.VndkProperties
	Vndk_use_version    *string
	Vendor_available    *bool
	Odm_available       *bool
	Product_available   *bool
	Recovery_available  *bool
	Double_loadable     *bool
	Host_supported      *bool
	Gen_trace           *bool
	Include_dirs        []string
	Local_include_dir   string
	Srcs                []string `android:"path"`
	Always_use_unfrozen *bool
	Imports             []string
	Stability           *string
	Frozen              *bool
	Versions            []string
	Versions_with_info  []struct {
		Version string
		Imports []string
	}
	Min_sdk_version *string
	Backend         struct {
		Java struct {
			CommonBackendProperties
			Additional_libs []string
			Sdk_version     *string
			Platform_apis   *bool
			Gen_rpc         *bool
			Lint            struct {
				Enabled             *bool
				Extra_check_modules []string
				Baseline_filename   *string
			}
		}
		Cpp struct {
			NativeBackendProperties
		}
		Ndk struct {
			NativeBackendProperties
			Sdk_version  *string
			Apps_enabled *bool
		}
		Rust struct {
			CommonBackendProperties
			Additional_rustlibs []string
		}
	}
	Unstable *bool
	Flags    []string
	Dumpapi  struct {
		No_license *bool
	}
	Headers []string
}

// The properties given to a generated library.
type generatedLibraryProperties struct {
	Name             *string
	Shared_libs      []string
	Vendor_available *bool
	Host_supported   *bool
	Double_loadable  *bool
}

type aidlInterface struct {
	android.ModuleBase
	properties aidlInterfaceProperties
	sources    map[string][]byte
	// Frozen versions without an API dump, which have no library.
	versionsWithoutDump []string
}

// What the stand-in learnt at load time, shared by all modules of one analysis. Load hooks
// run while Blueprint parses files in parallel.
type aidlRegistry struct {
	mu sync.Mutex
	// Generated library name -> why it must not be linked (an unfrozen version).
	unfrozen map[string]string
	// Every library the stand-in generated -> its interface and backend
	// ("<interface>-<backend>"): two libraries with the same are versions of one library.
	generated map[string]string
	// Every interface loaded, by name, as its importers see it.
	interfaces map[string]interfaceInfo
	summaries  []string
}

// What an importing interface's checks read of an interface it imports.
type interfaceInfo struct {
	versions []string
	unstable bool
	frozen   bool
	owner    string
	// Backend name -> whether it generates code.
	backends map[string]bool
}

// The versions an import may name: the frozen ones and, unless the interface is marked
// frozen, the next one.
func (info interfaceInfo) candidateVersions() []string {
	candidates := append([]string{}, info.versions...)
	if !info.frozen {
		candidates = append(candidates, nextVersion(info.versions, info.unstable))
	}
	return candidates
}

func (r *aidlRegistry) addInterface(name string, info interfaceInfo) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.interfaces[name] = info
}

func (r *aidlRegistry) lookUpInterface(name string) (interfaceInfo, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	info, ok := r.interfaces[name]
	return info, ok
}

func (r *aidlRegistry) addLibrary(name, interfaceBackend, unusableBecause string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.generated[name] = interfaceBackend
	if unusableBecause != "" {
		r.unfrozen[name] = unusableBecause
	}
}

func (r *aidlRegistry) summarise(line string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.summaries = append(r.summaries, line)
}

func registerAidlInterface(ctx *android.TestContext, sources map[string][]byte, registry *aidlRegistry) {
	ctx.RegisterModuleType("aidl_interface", func() android.Module {
		m := &aidlInterface{sources: sources}
		m.AddProperties(&m.properties)
		android.InitAndroidModule(m)
		android.AddLoadHook(m, func(ctx android.LoadHookContext) { m.load(ctx, registry) })
		return m
	})
	// After every load hook: an import may name an interface of any file.
	ctx.PreArchMutators(func(ctx android.RegisterMutatorsContext) {
		ctx.BottomUp("aidl_imports", func(ctx android.BottomUpMutatorContext) { checkImports(ctx, registry) })
	})
}

var versionSuffix = regexp.MustCompile(`-V\d+$`)

func (m *aidlInterface) versions() []string {
	if len(m.properties.Versions) > 0 {
		return m.properties.Versions
	}
	var versions []string
	for _, v := range m.properties.Versions_with_info {
		versions = append(versions, v.Version)
	}
	return versions
}

func (m *aidlInterface) load(ctx android.LoadHookContext, registry *aidlRegistry) {
	versions, ok := m.checkProperties(ctx)
	if !ok {
		return
	}
	if !m.checkDumps(ctx) {
		return
	}
	unstable := proptools.Bool(m.properties.Unstable)
	registry.addInterface(m.Name(), interfaceInfo{
		versions: versions,
		unstable: unstable,
		frozen:   proptools.Bool(m.properties.Frozen),
		owner:    m.Owner(),
		backends: m.backends(),
	})
	summary := fmt.Sprintf("%s (aidl_interface): stability %s, versions %s", m.Name(),
		proptools.StringDefault(m.properties.Stability, "none"), strings.Join(versions, ", "))
	if unstable {
		summary = fmt.Sprintf("%s (aidl_interface): unstable, no versions", m.Name())
	}
	if proptools.Bool(m.properties.Frozen) {
		summary += "; frozen"
	}
	registry.summarise(summary)
	m.addLibraries(ctx, registry, versions)
}

// The backends and whether each generates code: ndk, cpp and java unless disabled, rust
// only when enabled.
func (m *aidlInterface) backends() map[string]bool {
	b := &m.properties.Backend
	return map[string]bool{
		"ndk":  proptools.BoolDefault(b.Ndk.Enabled, true),
		"cpp":  proptools.BoolDefault(b.Cpp.Enabled, true),
		"java": proptools.BoolDefault(b.Java.Enabled, true),
		"rust": proptools.Bool(b.Rust.Enabled),
	}
}

// The API dumps of a version: aidl_api/<name>/<version>/ in the module's directory.
func (m *aidlInterface) dumps(ctx android.LoadHookContext, version string) []string {
	prefix := path.Join(ctx.ModuleDir(), "aidl_api", m.Name(), version) + "/"
	var dumps []string
	for file := range m.sources {
		if strings.HasPrefix(file, prefix) && strings.HasSuffix(file, ".aidl") {
			dumps = append(dumps, file)
		}
	}
	return dumps
}

// checkDumps fails an unstable interface with API dumps, which aidl_interface refuses,
// and notes the frozen versions without one, which get no library.
func (m *aidlInterface) checkDumps(ctx android.LoadHookContext) bool {
	if proptools.Bool(m.properties.Unstable) {
		if len(m.dumps(ctx, "")) > 0 {
			ctx.PropertyErrorf("unstable", "the interface is unstable, but API dumps exist under %s: an unstable interface cannot have dumps",
				path.Join("aidl_api", m.Name()))
			return false
		}
		return true
	}
	for _, v := range m.versions() {
		if len(m.dumps(ctx, v)) == 0 {
			m.versionsWithoutDump = append(m.versionsWithoutDump, v)
		}
	}
	return true
}

// checkProperties makes the module's load-time checks and returns its frozen versions, and
// whether libraries can be defined for them.
func (m *aidlInterface) checkProperties(ctx android.LoadHookContext) ([]string, bool) {
	if versionSuffix.MatchString(m.Name()) {
		ctx.PropertyErrorf("name", "an aidl_interface name has no -V<N> suffix")
	}
	if dir := m.properties.Local_include_dir; dir != "" && (path.Clean(dir) != dir || dir == ".." ||
		strings.HasPrefix(dir, "../") || strings.HasPrefix(dir, "/")) {
		ctx.PropertyErrorf("local_include_dir", "must be a relative path inside the module: %q", dir)
	}
	unstable := proptools.Bool(m.properties.Unstable)
	if s := m.properties.Stability; s != nil && *s != "vintf" {
		ctx.PropertyErrorf("stability", "must be empty or \"vintf\", not %q", *s)
	} else if s != nil && unstable {
		ctx.PropertyErrorf("stability", "must be empty when \"unstable\" is true")
	}
	versions := m.checkVersions(ctx)
	switch {
	case ctx.Failed():
		return nil, false
	case unstable && len(versions) > 0:
		ctx.PropertyErrorf("versions", "an unstable interface has no versions")
		return nil, false
	case proptools.Bool(m.properties.Frozen) && len(versions) == 0:
		ctx.PropertyErrorf("frozen", "cannot be frozen without versions")
		return nil, false
	}
	vndk := proptools.Bool(m.properties.Vndk.Enabled) || proptools.Bool(m.properties.Backend.Ndk.Vndk.Enabled) ||
		proptools.Bool(m.properties.Backend.Cpp.Vndk.Enabled)
	if vndk && !unstable && m.properties.Frozen == nil {
		ctx.PropertyErrorf("frozen", "must be set to true or false on a versioned interface in the VNDK")
	}
	return versions, true
}

// checkVersions checks versions and versions_with_info and returns the frozen versions.
func (m *aidlInterface) checkVersions(ctx android.LoadHookContext) []string {
	if len(m.properties.Versions) > 0 && len(m.properties.Versions_with_info) > 0 {
		ctx.ModuleErrorf("versions and versions_with_info cannot both be set; use versions_with_info")
		return nil
	}
	for _, v := range m.properties.Versions_with_info {
		for _, imp := range v.Imports {
			if !versionSuffix.MatchString(imp) {
				ctx.PropertyErrorf("versions_with_info", "import %q of version %s needs a version suffix (%s-V1)", imp, v.Version, imp)
			}
		}
	}
	versions := m.versions()
	previous := 0
	for _, v := range versions {
		n, err := strconv.Atoi(v)
		switch {
		case err != nil:
			ctx.PropertyErrorf("versions", "%q is not an integer", v)
		case n <= 0:
			ctx.PropertyErrorf("versions", "%q is not greater than 0", v)
		case n <= previous:
			ctx.PropertyErrorf("versions", "must be increasing and without duplicates: %q", versions)
		default:
			previous = n
		}
	}
	return versions
}

// nextVersion is the version after the last frozen one ("1" when there is none); an
// unstable interface's is empty.
func nextVersion(versions []string, unstable bool) string {
	if unstable {
		return ""
	}
	if len(versions) == 0 {
		return "1"
	}
	last, _ := strconv.Atoi(versions[len(versions)-1])
	return strconv.Itoa(last + 1)
}

// versionedName is an interface's name for one version: <name>-V<version>, or <name> for
// the empty version of an unstable interface.
func versionedName(name, version string) string {
	if version == "" {
		return name
	}
	return name + "-V" + version
}

// The platform libraries that each C++ backend's generated code links.
var backendLibraries = map[string][]string{
	"ndk": {"libbinder_ndk"},
	"cpp": {"libbinder", "libutils"},
}

// addLibraries defines the C++ libraries of every frozen version that has a dump and of
// the next one. With frozen: true the next version is the development version that nothing
// may link.
func (m *aidlInterface) addLibraries(ctx android.LoadHookContext, registry *aidlRegistry, versions []string) {
	next := nextVersion(versions, proptools.Bool(m.properties.Unstable))
	enabled := m.backends()
	for lang, sharedLibs := range backendLibraries {
		if !enabled[lang] {
			continue
		}
		for _, v := range append(append([]string{}, versions...), next) {
			if contains(m.versionsWithoutDump, v) {
				continue
			}
			lib := versionedName(m.Name(), v) + "-" + lang
			unusable := ""
			if v == next && proptools.Bool(m.properties.Frozen) {
				unusable = "the interface is marked frozen: true, so version " + next + " is unfrozen development"
			}
			registry.addLibrary(lib, m.Name()+"-"+lang, unusable)
			libs := append([]string{}, sharedLibs...)
			for _, imp := range m.importsOf(v, next) {
				name, version := parseImport(imp)
				libs = append(libs, versionedName(name, version)+"-"+lang)
			}
			ctx.CreateModule(cc.LibraryFactory, &generatedLibraryProperties{
				Name:             proptools.StringPtr(lib),
				Shared_libs:      libs,
				Vendor_available: m.properties.Vendor_available,
				Host_supported:   m.properties.Host_supported,
				Double_loadable:  m.properties.Double_loadable,
			})
		}
	}
}

// importsOf gives the imports of one version: a frozen version's from versions_with_info,
// the next version's from imports.
func (m *aidlInterface) importsOf(version, next string) []string {
	if version != next {
		for _, v := range m.properties.Versions_with_info {
			if v.Version == version {
				return v.Imports
			}
		}
	}
	return m.properties.Imports
}

// parseImport splits <name>-V<N> into name and version; an import without a suffix has an
// empty version.
func parseImport(imp string) (string, string) {
	if !versionSuffix.MatchString(imp) {
		return imp, ""
	}
	i := strings.LastIndex(imp, "-V")
	return imp[:i], imp[i+2:]
}

func (m *aidlInterface) GenerateAndroidBuildActions(ctx android.ModuleContext) {
	srcs := android.PathsForModuleSrc(ctx, m.properties.Srcs)
	if len(srcs) == 0 {
		ctx.PropertyErrorf("srcs", "no sources")
	}
	for _, v := range m.versionsWithoutDump {
		ctx.PropertyErrorf("versions_with_info", "version %s has no API dump in %s, so no library", v, path.Join("aidl_api", m.Name(), v))
	}
	root := path.Join(ctx.ModuleDir(), m.properties.Local_include_dir) + "/"
	for _, src := range srcs {
		if src.Ext() != ".aidl" {
			ctx.PropertyErrorf("srcs", "%s is not an .aidl file", src.Rel())
		} else if !strings.HasPrefix(src.String(), root) {
			ctx.PropertyErrorf("srcs", "%s is not under local_include_dir %q", src.Rel(), m.properties.Local_include_dir)
		} else if m.isVintf() && !vintfAnnotation.Match(m.sources[src.String()]) {
			ctx.PropertyErrorf("srcs", "%s: %s", src.Rel(), vintfMissing)
		}
	}
}

// A device's aidl refuses a type of a "vintf" interface that lacks @VintfStability, in the
// sources and in the dumps alike (scripts/checks/aidl_api.sh compares the dumps). Only
// the annotation's presence is looked at here.
var vintfAnnotation = regexp.MustCompile(`(?m)^\s*@VintfStability\b`)

const vintfMissing = `the type is not marked @VintfStability, which every type of an interface with stability "vintf" must be`

func (m *aidlInterface) isVintf() bool {
	return proptools.String(m.properties.Stability) == "vintf"
}

func (r *aidlRegistry) isGenerated(name string) bool {
	_, ok := r.interfaceBackendOf(name)
	return ok
}

// interfaceBackendOf gives a generated library's interface and backend.
func (r *aidlRegistry) interfaceBackendOf(name string) (string, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	ib, ok := r.generated[name]
	return ib, ok
}

func (r *aidlRegistry) unusable(name string) string {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.unfrozen[name]
}

func newAidlRegistry() *aidlRegistry {
	return &aidlRegistry{unfrozen: map[string]string{}, generated: map[string]string{}, interfaces: map[string]interfaceInfo{}}
}
