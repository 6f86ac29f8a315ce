# Try/except/finally, raise and re-raise.
# expect: [["bad", "finally", "inner", "RuntimeError", "IndexError", "ZeroDivisionError"], [0, "f", "f"]]

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
def guarded():
    out = []
    for i in range(3):
        try:
            if i == 1:
                break
            out.append(i)
        finally:
            out.append('f')
    return out

@program
async def main():
    log = []
    try:
        raise ValueError('bad')
    except Exception as e:
        log.append(e)
    finally:
        log.append('finally')
    try:
        try:
            raise RuntimeError
        except:
            log.append('inner')
            raise
    except BaseException as again:
        log.append(again)
    try:
        x = [1][5]
    except Exception as e:
        log.append(e)
    try:
        x = 1 / 0
    except Exception as e:
        log.append(e)
    return [log, guarded()]
