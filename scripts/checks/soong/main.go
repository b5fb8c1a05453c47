// Command soong_check runs Soong's analysis over the project's Android.bp files without an
// Android tree: the files are loaded into a Soong test context (the way Soong's own cc tests
// build one) under the directory a device tree would hold them in, next to stand-ins for the
// platform libraries and for aidl_interface, and Soong parses them, resolves every dependency
// and generates the build actions. Nothing is compiled.
//
// It also compares the library's sources and flags in CMakeLists.txt and Android.bp
// (buildlists.go).
//
//	soong_check [-root DIR]            check the tree at DIR (default: the working directory)
//	soong_check [-root DIR] -selftest  also check broken copies of it, each of which must fail
//
// Exit status: 0 when every check gave the expected answer, 1 otherwise.
package main

import (
	_ "embed"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint"
	"github.com/google/blueprint/proptools"
)

// Where a device tree keeps the project (docs/demo-and-device.md).
const treePrefix = "vendor/zamvor/cerulix/scheduling_client"

// The platform as the project's modules see it: the required toolchain and C library modules
// that cc.TestConfig adds, and these vendor-available stand-ins for the platform libraries.
//
//go:embed platform.bp
var platformBp string

func main() {
	root := flag.String("root", ".", "the project's source tree")
	selftest := flag.Bool("selftest", false, "also check broken copies of the tree")
	flag.Parse()

	files, err := readTree(*root)
	if err != nil {
		fmt.Fprintf(os.Stderr, "soong_check: %v\n", err)
		os.Exit(1)
	}

	result := analyse(files)
	result.print()
	if len(result.problems) > 0 {
		if *selftest {
			// A broken copy of files that already fail proves nothing.
			fmt.Println("soong_check: self-test not run: the real files have problems")
		}
		os.Exit(1)
	}
	if *selftest && !runSelfTest(files) {
		os.Exit(1)
	}
}

// readTree returns the project's files by path relative to root, leaving out build trees
// and version control.
func readTree(root string) (map[string][]byte, error) {
	files := map[string][]byte{}
	err := filepath.Walk(root, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, err := filepath.Rel(root, path)
		if err != nil {
			return err
		}
		if info.IsDir() {
			if rel == ".git" || rel == "out" || rel == "build" || strings.HasPrefix(rel, "build-") {
				return filepath.SkipDir
			}
			return nil
		}
		if !info.Mode().IsRegular() || rel == ".git" {
			return nil
		}
		data, err := os.ReadFile(path)
		if err != nil {
			return err
		}
		files[filepath.ToSlash(rel)] = data
		return nil
	})
	if err != nil {
		return nil, err
	}
	if _, ok := files["Android.bp"]; !ok {
		return nil, fmt.Errorf("%s has no Android.bp", root)
	}
	return files, nil
}

type analysis struct {
	bpFiles    []string
	modules    []moduleSummary
	interfaces []string
	buildLists string
	problems   []string
}

type moduleSummary struct {
	name, moduleType string
	variants, links  []string
}

// Files that the platform modules of cc.TestConfig refer to, empty: a test config does not
// provide them, and the check wants every source path to exist.
var platformFiles = []string{
	"libc.map.txt",
	"libm.map.txt",
	"libdl.map.txt",
	"prebuilts/ndk/current/sources/cxx-stl/llvm-libc++/libs/arm64-v8a/libc++_shared.so",
}

// analyse runs Soong over one copy of the project.
func analyse(files map[string][]byte) analysis {
	var result analysis
	mockFS, bpFiles := deviceTree(files)
	result.bpFiles = bpFiles
	result.buildLists, result.problems = compareBuildLists(files)

	// Soong writes one file of its own (the environment it read) into the output directory.
	outDir, err := os.MkdirTemp("", "soong_check")
	if err != nil {
		result.problems = append(result.problems, err.Error())
		return result
	}
	defer os.RemoveAll(outDir)

	config := cc.TestConfig(outDir, android.Android, nil, platformBp, mockFS)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("VER")

	registry := newAidlRegistry()
	ctx := cc.CreateTestContext()
	registerAidlInterface(ctx, mockFS, registry)
	registerProjectChecks(ctx, registry)
	ctx.Register(config)

	toParse := []string{"Android.bp"}
	for _, bp := range bpFiles {
		toParse = append(toParse, treePrefix+"/"+bp)
	}
	_, errs := ctx.ParseFileList(".", toParse)
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	for _, err := range errs {
		result.problems = append(result.problems, strings.ReplaceAll(err.Error(), treePrefix+"/", ""))
	}
	if len(errs) == 0 {
		result.modules = projectModules(ctx, registry)
		result.interfaces = registry.summaries
		result.problems = append(result.problems, checkTestMappings(files, result.modules)...)
	}
	return result
}

// deviceTree places the project's files where a device tree holds them, beside the files of
// the platform stand-ins, and lists the project's Android.bp files.
func deviceTree(files map[string][]byte) (map[string][]byte, []string) {
	mockFS := map[string][]byte{}
	for _, path := range platformFiles {
		mockFS[path] = nil
	}
	var bpFiles []string
	for path, data := range files {
		mockFS[treePrefix+"/"+path] = data
		if filepath.Base(path) == "Android.bp" {
			bpFiles = append(bpFiles, path)
		}
	}
	sort.Strings(bpFiles)
	return mockFS, bpFiles
}

// The stand-in platform libraries, by name.
var platformLibraries = regexp.MustCompile(`name: "([^"]+)"`).FindAllStringSubmatch(platformBp, -1)

// projectModules describes the modules defined in the project's files (and those that their
// load hooks create): the variants Soong made of each and, for libraries, what the first
// variant links of the project and the platform stand-ins.
func projectModules(ctx *android.TestContext, registry *aidlRegistry) []moduleSummary {
	shown := map[string]bool{}
	for _, m := range platformLibraries {
		shown[m[1]] = true
	}
	ctx.VisitAllModules(func(m blueprint.Module) {
		if strings.HasPrefix(ctx.ModuleDir(m), treePrefix) {
			shown[ctx.ModuleName(m)] = true
		}
	})

	byName := map[string]*moduleSummary{}
	ctx.VisitAllModules(func(m blueprint.Module) {
		name := ctx.ModuleName(m)
		if !strings.HasPrefix(ctx.ModuleDir(m), treePrefix) || ctx.ModuleType(m) == "aidl_interface" {
			return
		}
		s, ok := byName[name]
		if !ok {
			s = &moduleSummary{name: name, moduleType: ctx.ModuleType(m)}
			if registry.isGenerated(name) {
				s.moduleType = "cc_library of the aidl_interface"
				if registry.unusable(name) != "" {
					s.moduleType += ", unfrozen: nothing may link it"
				}
			}
			byName[name] = s
			ctx.VisitDirectDeps(m, func(dep blueprint.Module) {
				if depName := ctx.ModuleName(dep); shown[depName] && !contains(s.links, depName) {
					s.links = append(s.links, depName)
				}
			})
		}
		s.variants = append(s.variants, ctx.ModuleSubDir(m))
	})
	var summaries []moduleSummary
	for _, s := range byName {
		summaries = append(summaries, *s)
	}
	sort.Slice(summaries, func(i, j int) bool { return summaries[i].name < summaries[j].name })
	return summaries
}

func contains(list []string, s string) bool {
	for _, e := range list {
		if e == s {
			return true
		}
	}
	return false
}

func (a analysis) print() {
	fmt.Printf("soong_check: Soong's analysis of %s, placed at %s/ with vendor VNDK version current\n",
		strings.Join(a.bpFiles, " and "), treePrefix)
	for _, line := range a.interfaces {
		fmt.Printf("  %s\n", line)
	}
	for _, m := range a.modules {
		fmt.Printf("  %s (%s): %d variants (%s)\n", m.name, m.moduleType, len(m.variants), strings.Join(m.variants, ", "))
		if len(m.links) > 0 {
			fmt.Printf("    links %s\n", strings.Join(m.links, ", "))
		}
	}
	if a.buildLists != "" {
		fmt.Printf("  %s\n", a.buildLists)
	}
	if len(a.problems) == 0 {
		fmt.Println("soong_check: no problems")
		return
	}
	for _, p := range a.problems {
		fmt.Printf("  problem: %s\n", p)
	}
	fmt.Printf("soong_check: %d problem(s)\n", len(a.problems))
}
