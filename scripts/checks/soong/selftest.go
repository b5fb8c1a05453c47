package main

import (
	"fmt"
	"regexp"
	"sort"
	"strings"
)

// A copy of the project broken one way; the analysis must report a problem matching want.
type brokenCopy struct {
	name      string
	want      string
	breakCopy func(t *tree) error
}

// tree is a copy of the project's files that a case may break.
type tree struct {
	files map[string][]byte
}

const (
	libraryBp   = "Android.bp"
	interfaceBp = "interface/Android.bp"
	// The unstable control interface and the reference service library.
	referenceBp = "host/reference_service/Android.bp"
)

// Adds imports to the control interface.
func importInControl(t *tree, imports string) error {
	return t.edit(referenceBp, `(\n\s*unstable: true,)`, "$1\n    imports: ["+imports+"],")
}

// edit replaces the first match of pattern in file by replacement (with $1-style groups).
func (t *tree) edit(file, pattern, replacement string) error {
	data, ok := t.files[file]
	if !ok {
		return fmt.Errorf("%s does not exist", file)
	}
	re := regexp.MustCompile(pattern)
	loc := re.FindSubmatchIndex(data)
	if loc == nil {
		return fmt.Errorf("%s has no match for %q", file, pattern)
	}
	var changed []byte
	changed = append(changed, data[:loc[0]]...)
	changed = re.Expand(changed, []byte(replacement), data, loc)
	changed = append(changed, data[loc[1]:]...)
	t.files[file] = changed
	return nil
}

// capture returns the first group of the first match of pattern in file.
func (t *tree) capture(file, pattern string) (string, error) {
	m := regexp.MustCompile(pattern).FindSubmatch(t.files[file])
	if m == nil {
		return "", fmt.Errorf("%s has no match for %q", file, pattern)
	}
	return string(m[1]), nil
}

func (t *tree) remove(file string) error {
	if _, ok := t.files[file]; !ok {
		return fmt.Errorf("%s does not exist", file)
	}
	delete(t.files, file)
	return nil
}

func (t *tree) removeDir(dir string) error {
	removed := 0
	for path := range t.files {
		if strings.HasPrefix(path, dir+"/") {
			delete(t.files, path)
			removed++
		}
	}
	if removed == 0 {
		return fmt.Errorf("%s holds no files", dir)
	}
	return nil
}

// The first source of the library listed by name, not by a glob.
var firstNamedSource = `(?s)cc_library \{.*?\bsrcs: \[\s*"([^"*?\[]+)"`

var brokenCopies = []brokenCopy{
	{"misspelt property", `unrecognized property "version_scirpt"`, func(t *tree) error {
		return t.edit(libraryBp, `\bversion_script:`, "version_scirpt:")
	}},
	{"a string where a list belongs", `can't assign string value to list property "export_include_dirs"`, func(t *tree) error {
		return t.edit(libraryBp, `export_include_dirs: \[\s*("[^"]*"),?\s*\]`, "export_include_dirs: $1")
	}},
	{"a bool property given a string", `can't assign string value to bool property "frozen"`, func(t *tree) error {
		return t.edit(interfaceBp, `frozen: true`, `frozen: "true"`)
	}},
	{"TEST_MAPPING names no test", `TEST_MAPPING: presubmit names "cerulix_crossprocess_device_tset", which is no cc_test`, func(t *tree) error {
		return t.edit("TEST_MAPPING", `"cerulix_crossprocess_device_test"`, `"cerulix_crossprocess_device_tset"`)
	}},
	{"unknown module type", `unrecognized module type "cc_librar"`, func(t *tree) error {
		return t.edit(libraryBp, `\bcc_library \{`, "cc_librar {")
	}},
	{"unknown property of aidl_interface", `unrecognized property "backend.ndk.enable"`, func(t *tree) error {
		return t.edit(interfaceBp, `(ndk: \{\s*)enabled:`, "${1}enable:")
	}},
	{"missing source file", `module source path "[^"]+" does not exist`, func(t *tree) error {
		src, err := t.capture(libraryBp, firstNamedSource)
		if err != nil {
			return err
		}
		return t.remove(src)
	}},
	{"missing export map", `module source path "client/[^"]+\.map\.txt" does not exist`, func(t *tree) error {
		script, err := t.capture(libraryBp, `version_script: "([^"]+)"`)
		if err != nil {
			return err
		}
		return t.remove(script)
	}},
	{"missing include directory", `module source path "include" does not exist`, func(t *tree) error {
		return t.removeDir("include")
	}},
	{"glob that matches nothing", `glob "client/\*\.cc" matches no file`, func(t *tree) error {
		return t.edit(libraryBp, `(cc_library \{(?s:.*?)\bsrcs: \[)`, `$1 "client/*.cc",`)
	}},
	{"undefined library", `depends on undefined module "libcerulix_undefined"`, func(t *tree) error {
		return t.edit(libraryBp, `(shared_libs: \[)`, `$1 "libcerulix_undefined",`)
	}},
	{"platform library without a vendor variant", `dependency "libplatform_only" of "libcerulix_scheduling_client.zvr" missing variant`, func(t *tree) error {
		return t.edit(libraryBp, `(shared_libs: \[)`, `$1 "libplatform_only",`)
	}},
	{"interface library without a vendor variant", `dependency "vendor.zamvor.hardware.cerulix.scheduling-V1-ndk" of "libcerulix_scheduling_client.zvr" missing variant`, func(t *tree) error {
		return t.edit(interfaceBp, `\n\s*vendor: true,`, "")
	}},
	{"unfrozen version linked", `links vendor.zamvor.hardware.cerulix.scheduling-V2-ndk, which cannot be used`, func(t *tree) error {
		return t.edit(libraryBp, `-V1-ndk"`, `-V2-ndk"`)
	}},
	{"undefined interface version", `depends on undefined module "vendor.zamvor.hardware.cerulix.scheduling-V3-ndk"`, func(t *tree) error {
		return t.edit(libraryBp, `-V1-ndk"`, `-V3-ndk"`)
	}},
	// aidl_interface's names: a stable interface's libraries carry their version, an
	// unstable one's none, and a disabled backend has none.
	{"unstable interface's library named with a version", `depends on undefined module "zvr\.cerulix\.reference\.control-V1-ndk"`, func(t *tree) error {
		return t.edit(referenceBp, `"zvr\.cerulix\.reference\.control-ndk"`, `"zvr.cerulix.reference.control-V1-ndk"`)
	}},
	{"stable interface's library named without a version", `depends on undefined module "vendor\.zamvor\.hardware\.cerulix\.scheduling-ndk"`, func(t *tree) error {
		return t.edit(libraryBp, `-V1-ndk"`, `-ndk"`)
	}},
	{"library of a disabled backend", `depends on undefined module "vendor\.zamvor\.hardware\.cerulix\.scheduling-V1-cpp"`, func(t *tree) error {
		return t.edit(libraryBp, `-V1-ndk"`, `-V1-cpp"`)
	}},
	{"frozen version without its API dump", `depends on undefined module "vendor\.zamvor\.hardware\.cerulix\.scheduling-V1-ndk"`, func(t *tree) error {
		return t.removeDir("interface/aidl_api/vendor.zamvor.hardware.cerulix.scheduling/1")
	}},
	{"unstable interface with API dumps", `an unstable interface cannot have dumps`, func(t *tree) error {
		t.files["host/reference_service/aidl_api/zvr.cerulix.reference.control/current/zvr/cerulix/reference/IReferenceControl.aidl"] = t.files["host/reference_service/aidl/zvr/cerulix/reference/IReferenceControl.aidl"]
		return nil
	}},
	{"unstable interface with versions", `an unstable interface has no versions`, func(t *tree) error {
		return t.edit(referenceBp, `(\n\s*unstable: true,)`, "$1\n    versions: [\"1\"],")
	}},
	{"two versions of one interface in one module", `"cerulix_crossprocess_device_test" .*depends on multiple versions of the same aidl_interface: vendor\.zamvor\.hardware\.cerulix\.scheduling-V1-ndk, vendor\.zamvor\.hardware\.cerulix\.scheduling-V2-ndk`, func(t *tree) error {
		if err := t.edit(interfaceBp, `frozen: true`, `frozen: false`); err != nil {
			return err
		}
		return t.edit("tests/crossprocess/Android.bp", `-V1-ndk"`, `-V2-ndk"`)
	}},
	// aidl_interface's checks of imports.
	{"import of no interface", `import does not exist: zvr\.cerulix\.undefined`, func(t *tree) error {
		return importInControl(t, `"zvr.cerulix.undefined"`)
	}},
	{"stable interface imported without a version", `depends on "vendor\.zamvor\.hardware\.cerulix\.scheduling" but does not specify a version`, func(t *tree) error {
		return importInControl(t, `"vendor.zamvor.hardware.cerulix.scheduling"`)
	}},
	{"import of a version that does not exist", `version "2" \("vendor\.zamvor\.hardware\.cerulix\.scheduling-V2"\), which doesn't exist`, func(t *tree) error {
		return importInControl(t, `"vendor.zamvor.hardware.cerulix.scheduling-V2"`)
	}},
	{"import with a backend disabled that the importer enables", `the cpp backend is not enabled in the imported AIDL interface "vendor\.zamvor\.hardware\.cerulix\.scheduling"`, func(t *tree) error {
		if err := t.edit(referenceBp, `(cpp: \{\s*enabled: )false`, "${1}true"); err != nil {
			return err
		}
		return importInControl(t, `"vendor.zamvor.hardware.cerulix.scheduling-V1"`)
	}},
	{"import of an owned interface by one without an owner", `imports "vendor\.zamvor\.hardware\.cerulix\.scheduling", an interface owned by "zamvor"`, func(t *tree) error {
		return importInControl(t, `"vendor.zamvor.hardware.cerulix.scheduling-V1"`)
	}},
	{"vendor_available beside vendor: true", "vendor_available: doesn't make sense at the same time as `vendor: true`", func(t *tree) error {
		return t.edit(interfaceBp, `(\n\s*vendor: true,)`, "$1\n    vendor_available: true,")
	}},
	{"wrong stability", `stability: must be empty or "vintf"`, func(t *tree) error {
		return t.edit(interfaceBp, `stability: "vintf"`, `stability: "vendor"`)
	}},
	{"frozen without versions", `frozen: cannot be frozen without versions`, func(t *tree) error {
		return t.edit(interfaceBp, `(?s)\n\s*versions_with_info: \[.*?\n    \],`, "")
	}},
	{"source type without @VintfStability", `IVxScheduling\.aidl: the type is not marked @VintfStability`, func(t *tree) error {
		return t.edit("interface/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.aidl", `\n@VintfStability\n`, "\n")
	}},
	{"source added to CMakeLists.txt only", `source client/Added\.cpp of the library is in CMakeLists\.txt only`, func(t *tree) error {
		t.files["client/Added.cpp"] = []byte("\n")
		return t.edit("CMakeLists.txt", `(set\(CERULIX_LIB_SOURCES\n)`, "${1}  client/Added.cpp\n")
	}},
	{"source added to Android.bp only", `source client/Added\.cpp of the library is in Android\.bp only`, func(t *tree) error {
		t.files["client/Added.cpp"] = []byte("\n")
		return t.edit(libraryBp, `(cc_library \{(?s:.*?)\bsrcs: \[)`, `$1 "client/Added.cpp",`)
	}},
	{"flag changed in Android.bp only", `flag -fplt of the library is in Android\.bp only`, func(t *tree) error {
		return t.edit(libraryBp, `"-fno-plt"`, `"-fplt"`)
	}},
	{"flag changed in CMakeLists.txt only", `flag -Wl,-z,lazy of the library is in CMakeLists\.txt only`, func(t *tree) error {
		return t.edit("CMakeLists.txt", `-Wl,-z,now`, `-Wl,-z,lazy`)
	}},
	{"definition changed in CMakeLists.txt only", `flag -DLOG_TAG="Other" of the library is in CMakeLists\.txt only`, func(t *tree) error {
		return t.edit("CMakeLists.txt", `LOG_TAG="VxScheduling_Client"`, `LOG_TAG="Other"`)
	}},
}

// runSelfTest analyses each broken copy of the files (which pass themselves) and reports
// whether every one was caught.
func runSelfTest(files map[string][]byte) bool {
	fmt.Printf("soong_check: self-test, %d broken copies\n", len(brokenCopies))
	ok := true
	for _, c := range brokenCopies {
		t := &tree{files: map[string][]byte{}}
		for path, data := range files {
			t.files[path] = data
		}
		if err := c.breakCopy(t); err != nil {
			fmt.Printf("  FAIL %s: the copy could not be broken: %v\n", c.name, err)
			ok = false
			continue
		}
		problems := analyse(t.files).problems
		want := regexp.MustCompile(c.want)
		if match := firstMatch(problems, want); match != "" {
			fmt.Printf("  ok   %s: %s\n", c.name, strings.SplitN(match, "\n", 2)[0])
			continue
		}
		ok = false
		sort.Strings(problems)
		fmt.Printf("  FAIL %s: no problem matches %q; reported: %q\n", c.name, c.want, problems)
	}
	if ok {
		fmt.Println("soong_check: self-test passed")
	} else {
		fmt.Println("soong_check: self-test FAILED")
	}
	return ok
}

func firstMatch(problems []string, want *regexp.Regexp) string {
	for _, p := range problems {
		if want.MatchString(p) {
			return p
		}
	}
	return ""
}
