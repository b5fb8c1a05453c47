package main

import (
	"encoding/json"
	"fmt"
	"path"
	"sort"
)

// checkTestMappings fails a TEST_MAPPING that does not parse, or that names a test that is
// no cc_test of the project: a device's test runner would find nothing to run.
func checkTestMappings(files map[string][]byte, modules []moduleSummary) []string {
	tests := map[string]bool{}
	for _, m := range modules {
		if m.moduleType == "cc_test" {
			tests[m.name] = true
		}
	}
	var mappings []string
	for p := range files {
		if path.Base(p) == "TEST_MAPPING" {
			mappings = append(mappings, p)
		}
	}
	sort.Strings(mappings)
	var problems []string
	for _, p := range mappings {
		var groups map[string][]struct {
			Name string `json:"name"`
			Path string `json:"path"`
		}
		if err := json.Unmarshal(files[p], &groups); err != nil {
			problems = append(problems, fmt.Sprintf("%s: %v", p, err))
			continue
		}
		for group, entries := range groups {
			if group == "imports" {
				continue
			}
			for _, e := range entries {
				if !tests[e.Name] {
					problems = append(problems, fmt.Sprintf("%s: %s names %q, which is no cc_test of the project", p, group, e.Name))
				}
			}
		}
	}
	return problems
}
