# Two handlers.
# refused: 12:5: one `except` per `try`: the engine's exceptions are their messages, with no class to tell apart; catch them all with one, `except Exception as e:`

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event

@program
async def main():
    try:
        x = 1
    except Exception:
        x = 2
    except BaseException:
        x = 3
