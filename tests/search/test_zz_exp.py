import json, os, sys, time, threading, collections
import pytest
sys.path.insert(0, "/work/wt/B/tests/search")
import search_run_support as run
from search_run_support import Store, wait_until
import brindlecap.search_templates as templates
from brindlecap.search_templates import _legacy as L

platform = run.two_era_platform("exp-era")

FILES = {"seed": "shuffle_seed.enc", "mask": "universe_masks/core/signal_is/mask.arrow",
         "pnl": "found_signals/alpha/fs_momentum/signal_is/pnl.arrow",
         "feature": "features/core/signal_is/alpha_a.arrow"}

@pytest.mark.parametrize("which", ["seed", "mask", "pnl", "feature"])
@pytest.mark.parametrize("how", ["removed", "damaged", "truncated"])
def test_exp(platform, tmp_path, which, how):
    graphs = [run.passing(i) for i in range(1, 80)]
    rel = FILES[which]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = os.path.join(agent.data_dir, rel)
        whole = open(path, "rb").read()
        platform.admin.fault("/sync/files/" + rel, "corrupt", times=1_000_000)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 3, timeout=60)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                if how == "removed":
                    if os.path.exists(path): os.unlink(path)
                elif how == "truncated":
                    if os.path.getsize(path): open(path, "wb").close()
                else:
                    if open(path, "rb").read() == whole:
                        open(path, "wb").write(whole[:-16] + bytes(16))
                time.sleep(0.005)
            print("DURING", [e for e in handle.status().errors if "fault" in e])
            platform.admin.clear_faults()
            if how == "removed" and not os.path.exists(path):
                pass
            wait_until(lambda: len(store.evaluations()) >= len(graphs), timeout=40)
            try:
                st = handle.status()
                print("STATUS", st.errors)
            except L.SearchError as e:
                print("ERR", e.error_code, e.status.errors)
        finally:
            handle.stop()
        rows = store.evaluations()
        c = collections.Counter((r["rejection_reason"], (r["failure_detail"] or "")[:120]) for r in rows)
        print("ROWS", which, how, len(rows), "file back:", os.path.exists(path) and open(path,"rb").read() == whole)
        for k, v in c.most_common(): print("  ", v, k)
        store.close()
