"""A whole default Moravex call (figflag off) on the fused engine against the
same pipeline forced through torch ("_torchLoop"), each in a fresh process:
time ratio and peak resident memory; the import time is given apart."""
from _measure import run_call


def main():
    print(f"{'points':>7} {'engine s':>9} {'torch s':>9} {'ratio':>7} {'epochs':>7} {'engine MB':>10} "
          f"{'torch MB':>9} {'import s':>9}")
    for points in (1_000, 10_000):
        engine = run_call("Moravex", points, {"figflag": False})
        torch_path = run_call("Moravex", points, {"figflag": False, "_torchLoop": True})
        print(f"{points:>7} {engine['seconds']:>9.2f} {torch_path['seconds']:>9.2f} "
              f"{torch_path['seconds'] / engine['seconds']:>6.1f}x {engine['epochs']:>3}/{torch_path['epochs']:<3} "
              f"{engine['peak_mb']:>10.0f} {torch_path['peak_mb']:>9.0f} {engine['import_seconds']:>9.2f}")


if __name__ == "__main__":
    main()
