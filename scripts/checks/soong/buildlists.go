package main

import (
	"bytes"
	"fmt"
	"path"
	"regexp"
	"sort"
	"strings"

	"github.com/google/blueprint/parser"
	"github.com/google/blueprint/pathtools"
)

// The library's sources and its code-generation, warning and link flags and its definitions
// are written twice: in CMakeLists.txt, which builds it on the host, and in Android.bp, which
// builds it for the device. Nothing on the host compiles Android.bp, so compareBuildLists
// reports every source and every -f, -W, -z or -D flag that one of them has and the other
// lacks.

const libraryModule = "libcerulix_scheduling_client.zvr"

var (
	cmakeSources = regexp.MustCompile(`(?s)\bset\(CERULIX_LIB_SOURCES\s([^)]*)\)`)
	cmakeToken   = regexp.MustCompile(`[^\s()"]+`)
	// The library's definitions, each NAME or NAME=VALUE (quotes kept).
	cmakeDefinitions = regexp.MustCompile(`(?s)\btarget_compile_definitions\(cerulix_scheduling_client_objects\s+PRIVATE\s([^)]*)\)`)
	// What CMake spells as a target property, as the compiler flag it gives.
	cmakePropertyFlags = map[string]string{
		`CXX_VISIBILITY_PRESET\s+hidden`: "-fvisibility=hidden",
		`VISIBILITY_INLINES_HIDDEN\s+ON`: "-fvisibility-inlines-hidden",
	}
)

type buildLists struct {
	sources, flags []string
}

// compareBuildLists returns the differences between the library's lists in CMakeLists.txt
// and in Android.bp, or why they could not be read; none when both agree.
func compareBuildLists(files map[string][]byte) (summary string, problems []string) {
	host, err := cmakeLists(files["CMakeLists.txt"])
	if err != nil {
		return "", []string{"CMakeLists.txt: " + err.Error()}
	}
	device, err := bpLists(files)
	if err != nil {
		return "", []string{"Android.bp: " + err.Error()}
	}
	problems = append(problems, differences("source", host.sources, device.sources)...)
	problems = append(problems, differences("flag", host.flags, device.flags)...)
	if len(problems) > 0 {
		return fmt.Sprintf("CMakeLists.txt and Android.bp differ on %s's sources or flags", libraryModule), problems
	}
	summary = fmt.Sprintf("CMakeLists.txt and Android.bp give %s the same %d sources and -f/-W/-z/-D flags: %s",
		libraryModule, len(host.sources), strings.Join(host.flags, " "))
	return summary, nil
}

func differences(kind string, host, device []string) []string {
	var problems []string
	for _, s := range missingFrom(host, device) {
		problems = append(problems, fmt.Sprintf("%s %s of the library is in CMakeLists.txt only, not in Android.bp", kind, s))
	}
	for _, s := range missingFrom(device, host) {
		problems = append(problems, fmt.Sprintf("%s %s of the library is in Android.bp only, not in CMakeLists.txt", kind, s))
	}
	return problems
}

// missingFrom lists the entries of a that b lacks.
func missingFrom(a, b []string) []string {
	in := map[string]bool{}
	for _, s := range b {
		in[s] = true
	}
	var missing []string
	for _, s := range a {
		if !in[s] {
			missing = append(missing, s)
		}
	}
	return missing
}

// cmakeLists reads the library's lists from the top-level CMakeLists.txt, which describes
// only the library: the sources of CERULIX_LIB_SOURCES, every -f, -W or -z flag in the
// file outside comments and the sanitizer block (a host-only build mode), and the
// definitions of the library's target as -D flags.
func cmakeLists(data []byte) (buildLists, error) {
	if data == nil {
		return buildLists{}, fmt.Errorf("does not exist")
	}
	text := withoutSanitizerBlock(withoutComments(string(data)))
	m := cmakeSources.FindStringSubmatch(text)
	if m == nil {
		return buildLists{}, fmt.Errorf("has no set(CERULIX_LIB_SOURCES ...)")
	}
	var lists buildLists
	lists.sources = cmakeToken.FindAllString(m[1], -1)
	for _, token := range cmakeToken.FindAllString(text, -1) {
		if isCompared(token) {
			lists.flags = append(lists.flags, normalised(token))
		}
	}
	for _, m := range cmakeDefinitions.FindAllStringSubmatch(text, -1) {
		for _, definition := range strings.Fields(m[1]) {
			lists.flags = append(lists.flags, "-D"+definition)
		}
	}
	for property, flag := range cmakePropertyFlags {
		if regexp.MustCompile(property).MatchString(text) {
			lists.flags = append(lists.flags, flag)
		}
	}
	lists.flags = unique(lists.flags)
	return lists, nil
}

func withoutComments(text string) string {
	lines := strings.Split(text, "\n")
	for i, line := range lines {
		if j := strings.Index(line, "#"); j >= 0 {
			lines[i] = line[:j]
		}
	}
	return strings.Join(lines, "\n")
}

// withoutSanitizerBlock drops the lines from if(CERULIX_SANITIZE) to its endif().
func withoutSanitizerBlock(text string) string {
	var kept []string
	depth := 0
	for _, line := range strings.Split(text, "\n") {
		trimmed := strings.TrimSpace(line)
		switch {
		case depth == 0 && strings.HasPrefix(trimmed, "if(CERULIX_SANITIZE)"):
			depth = 1
			continue
		case depth > 0 && strings.HasPrefix(trimmed, "if("):
			depth++
		case depth > 0 && strings.HasPrefix(trimmed, "endif("):
			depth--
			continue
		}
		if depth == 0 {
			kept = append(kept, line)
		}
	}
	return strings.Join(kept, "\n")
}

func isCompared(token string) bool {
	return strings.HasPrefix(token, "-f") || strings.HasPrefix(token, "-W") || strings.HasPrefix(token, "-z") ||
		strings.HasPrefix(token, "-D")
}

// normalised drops a flag's argument where the two files name it differently (the export
// map: a CMake variable, a property in Android.bp).
func normalised(flag string) string {
	if strings.HasPrefix(flag, "-Wl,--version-script=") {
		return "-Wl,--version-script"
	}
	return flag
}

func unique(list []string) []string {
	sort.Strings(list)
	var out []string
	for i, s := range list {
		if i == 0 || s != list[i-1] {
			out = append(out, s)
		}
	}
	return out
}

// bpLists reads the library module's sources (globs expanded) and flags from Android.bp.
// Soong itself links a shared library with -Wl,--no-undefined unless the module allows
// undefined symbols, and passes its version_script as -Wl,--version-script.
func bpLists(files map[string][]byte) (buildLists, error) {
	file, errs := parser.ParseAndEval("Android.bp", bytes.NewReader(files["Android.bp"]), parser.NewScope(nil))
	if len(errs) > 0 {
		return buildLists{}, errs[0]
	}
	module := findModule(file, libraryModule)
	if module == nil {
		return buildLists{}, fmt.Errorf("has no module named %q", libraryModule)
	}
	var lists buildLists
	for _, src := range stringList(module, "srcs") {
		if !pathtools.IsGlob(src) {
			lists.sources = append(lists.sources, src)
			continue
		}
		for name := range files {
			if ok, _ := path.Match(src, name); ok {
				lists.sources = append(lists.sources, name)
			}
		}
	}
	for _, property := range []string{"cflags", "cppflags", "ldflags"} {
		for _, flag := range stringList(module, property) {
			if isCompared(flag) {
				lists.flags = append(lists.flags, normalised(flag))
			}
		}
	}
	if _, ok := module.GetProperty("version_script"); ok {
		lists.flags = append(lists.flags, "-Wl,--version-script")
	}
	if p, ok := module.GetProperty("allow_undefined_symbols"); !ok || !isTrue(p.Value) {
		lists.flags = append(lists.flags, "-Wl,--no-undefined")
	}
	lists.flags = unique(lists.flags)
	return lists, nil
}

func findModule(file *parser.File, name string) *parser.Module {
	for _, def := range file.Defs {
		module, ok := def.(*parser.Module)
		if !ok {
			continue
		}
		if p, ok := module.GetProperty("name"); ok {
			if s, ok := p.Value.Eval().(*parser.String); ok && s.Value == name {
				return module
			}
		}
	}
	return nil
}

func stringList(module *parser.Module, property string) []string {
	p, ok := module.GetProperty(property)
	if !ok {
		return nil
	}
	list, ok := p.Value.Eval().(*parser.List)
	if !ok {
		return nil
	}
	var values []string
	for _, v := range list.Values {
		if s, ok := v.Eval().(*parser.String); ok {
			values = append(values, s.Value)
		}
	}
	return values
}

func isTrue(value parser.Expression) bool {
	b, ok := value.Eval().(*parser.Bool)
	return ok && b.Value
}
