"""The analysis of fracture studies: the run files' Python reader, the per-curve table, the
statistics and the pictures (latplot). Entry points keep their file paths (run them with
scripts/python, which puts the repository on the module path)."""
