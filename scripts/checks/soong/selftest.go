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
)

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
var firstNamedSource = `(?s)cc_library_shared \{.*?\bsrcs: \[\s*"([^"*?\[]+)"`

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
	{"TEST_MAPPING names no test", `TEST_MAPPING: presubmit names "cerulix_crossprocess_tset", which is no cc_test`, func(t *tree) error {
		return t.edit("TEST_MAPPING", `"cerulix_crossprocess_test"`, `"cerulix_crossprocess_tset"`)
	}},
	{"unknown module type", `unrecognized module type "cc_library_shard"`, func(t *tree) error {
		return t.edit(libraryBp, `\bcc_library_shared \{`, "cc_library_shard {")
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
		return t.edit(libraryBp, `(cc_library_shared \{(?s:.*?)\bsrcs: \[)`, `$1 "client/*.cc",`)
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
		return t.edit(libraryBp, `(cc_library_shared \{(?s:.*?)\bsrcs: \[)`, `$1 "client/Added.cpp",`)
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
