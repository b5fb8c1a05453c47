package main

import (
	"path"
	"reflect"
	"sort"
	"strings"

	"android/soong/android"

	"github.com/google/blueprint/pathtools"
	"github.com/google/blueprint/proptools"
)

// Checks that a device build makes elsewhere or not at all, run as mutators over the
// project's modules.
func registerProjectChecks(ctx *android.TestContext, registry *aidlRegistry) {
	// A test config accepts source paths that do not exist (Soong keeps the switch
	// unexported), and Soong expands a glob that matches nothing to nothing; on a device
	// both are broken build files.
	ctx.PreArchMutators(func(ctx android.RegisterMutatorsContext) {
		ctx.BottomUp("project_paths", checkPaths)
	})
	ctx.PostDepsMutators(func(ctx android.RegisterMutatorsContext) {
		ctx.BottomUp("project_unfrozen", func(ctx android.BottomUpMutatorContext) {
			checkUnfrozenLinks(ctx, registry)
		})
		ctx.BottomUp("project_interface_versions", func(ctx android.BottomUpMutatorContext) {
			checkOneVersionPerInterface(ctx, registry)
		})
	})
}

func inProject(ctx android.BaseModuleContext) bool {
	return strings.HasPrefix(ctx.ModuleDir(), treePrefix)
}

// checkPaths reports every source path, include directory or glob of a module that names
// nothing in the tree.
func checkPaths(ctx android.BottomUpMutatorContext) {
	if !inProject(ctx) {
		return
	}
	for _, props := range ctx.Module().GetProperties() {
		forEachPathProperty(reflect.ValueOf(props), "", func(property, value string) {
			if strings.HasPrefix(value, ":") {
				return
			}
			if !pathtools.IsGlob(value) {
				if !android.ExistentPathForSource(ctx, ctx.ModuleDir(), value).Valid() {
					ctx.PropertyErrorf(property, "module source path %q does not exist", value)
				}
				return
			}
			matches, err := ctx.GlobWithDeps(path.Join(ctx.ModuleDir(), value), nil)
			if err != nil {
				ctx.PropertyErrorf(property, "glob %q: %s", value, err)
			} else if len(matches) == 0 {
				ctx.PropertyErrorf(property, "glob %q matches no file", value)
			}
		})
	}
}

// forEachPathProperty calls visit with every value of a property tagged android:"path"
// (source files, not the exclusions) or naming the module's own include directories in a
// property struct.
func forEachPathProperty(v reflect.Value, prefix string, visit func(property, value string)) {
	for v.Kind() == reflect.Ptr || v.Kind() == reflect.Interface {
		if v.IsNil() {
			return
		}
		v = v.Elem()
	}
	if v.Kind() != reflect.Struct {
		return
	}
	for i := 0; i < v.NumField(); i++ {
		field := v.Type().Field(i)
		name := prefix
		if !field.Anonymous {
			name += proptools.PropertyNameForField(field.Name)
		}
		if strings.HasPrefix(field.Name, "Exclude_") {
			continue
		}
		fv := v.Field(i)
		if !isPathTag(field.Tag.Get("android")) && !moduleIncludeDirs[field.Name] {
			if field.Anonymous {
				forEachPathProperty(fv, prefix, visit)
			} else {
				forEachPathProperty(fv, name+".", visit)
			}
			continue
		}
		switch {
		case fv.Kind() == reflect.Slice && fv.Type().Elem().Kind() == reflect.String:
			for j := 0; j < fv.Len(); j++ {
				visit(name, fv.Index(j).String())
			}
		case fv.Kind() == reflect.Ptr && !fv.IsNil() && fv.Elem().Kind() == reflect.String:
			visit(name, fv.Elem().String())
		case fv.Kind() == reflect.String:
			visit(name, fv.String())
		}
	}
}

// Include directories relative to the module, which Soong resolves as source paths.
var moduleIncludeDirs = map[string]bool{"Export_include_dirs": true, "Local_include_dirs": true}

func isPathTag(tag string) bool {
	for _, part := range strings.Split(tag, ",") {
		if part == "path" {
			return true
		}
	}
	return false
}

// checkUnfrozenLinks fails a module that links the unfrozen development version of a frozen
// interface, which a device build refuses.
func checkUnfrozenLinks(ctx android.BottomUpMutatorContext, registry *aidlRegistry) {
	if registry.isGenerated(ctx.ModuleName()) {
		return
	}
	ctx.VisitDirectDeps(func(dep android.Module) {
		if reason := registry.unusable(ctx.OtherModuleName(dep)); reason != "" {
			ctx.ModuleErrorf("links %s, which cannot be used: %s", ctx.OtherModuleName(dep), reason)
		}
	})
}

// checkOneVersionPerInterface fails a module that reaches, directly or through its
// dependencies, two versions of one interface's library of a backend, as aidl_interface
// refuses: their generated types would clash in one binary.
func checkOneVersionPerInterface(ctx android.BottomUpMutatorContext, registry *aidlRegistry) {
	if registry.isGenerated(ctx.ModuleName()) || !inProject(ctx) {
		return
	}
	versions := map[string]map[string]bool{}
	ctx.WalkDeps(func(child, _ android.Module) bool {
		name := ctx.OtherModuleName(child)
		if ib, ok := registry.interfaceBackendOf(name); ok {
			if versions[ib] == nil {
				versions[ib] = map[string]bool{}
			}
			versions[ib][name] = true
		}
		return true
	})
	for _, libs := range versions {
		if len(libs) > 1 {
			var names []string
			for name := range libs {
				names = append(names, name)
			}
			sort.Strings(names)
			ctx.ModuleErrorf("depends on multiple versions of the same aidl_interface: %s", strings.Join(names, ", "))
		}
	}
}
