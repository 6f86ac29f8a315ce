from norvane import effect, gather, program, race, sleep, wait_for_event


# Effects in a loop, a caught failure, a sleep, two events awaited together
# and a race: every kind of checkpoint a program makes.
@program
async def kitchen(order):
    charged = await effect("charge", lambda: "charged", order)

    caught = "nothing"
    try:
        await effect("flaky", lambda: "__fail__")
    except Exception as e:
        caught = e

    # One key, one input: the turns after the first are answered from the journal.
    steps = []
    for i in range(3):
        step = await effect("step", lambda: "stepped")
        steps.append(step)

    await sleep(60)
    both = await gather(wait_for_event("approve"), wait_for_event("ship"))
    first = await race(effect("notify", lambda: "sent"), sleep(0.005))

    return {"charged": charged, "caught": caught, "steps": steps,
            "approved": both[0], "shipped": both[1], "first": first}
