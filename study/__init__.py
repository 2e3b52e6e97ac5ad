"""A whole study from its plan file: run here, on Slurm, its status, its report
(scripts/study runs study/cli.py with the repository on the module path)."""
