package main

import (
	"sort"
	"strings"
)

// sourceTree gives the aidl_interface stand-in read access to the same files that Soong sees
// through its mock file system.
type sourceTree struct {
	files map[string][]byte
}

func newSourceTree(files map[string][]byte) *sourceTree {
	return &sourceTree{files: files}
}

func (t *sourceTree) read(path string) ([]byte, bool) {
	data, ok := t.files[path]
	return data, ok
}

func (t *sourceTree) isDir(dir string) bool {
	for path := range t.files {
		if strings.HasPrefix(path, dir+"/") {
			return true
		}
	}
	return false
}

// aidlFiles lists the .aidl files under dir, relative to it, in byte order.
func (t *sourceTree) aidlFiles(dir string) []string {
	var found []string
	for path := range t.files {
		if strings.HasPrefix(path, dir+"/") && strings.HasSuffix(path, ".aidl") {
			found = append(found, strings.TrimPrefix(path, dir+"/"))
		}
	}
	sort.Strings(found)
	return found
}

// rel gives a path as the project names it.
func (t *sourceTree) rel(path string) string {
	return strings.TrimPrefix(path, treePrefix+"/")
}
