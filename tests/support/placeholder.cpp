// Test helpers shared by the test binaries live in this folder.
