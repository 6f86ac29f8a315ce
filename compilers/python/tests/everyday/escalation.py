# A ticket escalated each time its SLA runs out while it is open, compared with Python.
# args: [{"checks": ["open", "closed"], "priority": "high"}]
# args: [{"checks": ["open", "open", "open"], "priority": "urgent"}]
# args: [{"checks": [], "priority": "someday"}]

# Ticket escalation: a ticket climbs one level each time its SLA runs out
# while it is still open, until it is closed or no level is left.
from norvane import program, sleep

SLA_HOURS = {"low": 72, "normal": 24, "high": 8, "urgent": 1}
FIRST, LAST = 1, 3


class EscalationError(Exception):
    pass


def next_level(level):
    if level >= LAST:
        raise EscalationError("no level above the last")
    return level + 1


def sla(priority):
    if priority not in SLA_HOURS:
        raise EscalationError("unknown priority " + priority)
    return SLA_HOURS[priority]


@program
async def main(ticket):
    try:
        hours = sla(ticket["priority"])
    except EscalationError as e:
        return {"error": str(e)}
    level = FIRST
    log = []
    for status in ticket["checks"]:
        await sleep(hours * 3600)
        if status == "closed":
            return {"closed_at": level, "log": log}
        try:
            level = next_level(level)
        except EscalationError as e:
            log.append(str(e))
            continue
        log.append(f"L{level:d}")
    return {"open_at": level, "log": log}
