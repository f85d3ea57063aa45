#!/usr/bin/env python3
"""Writes prose.txt: a few hundred kilobytes of ordinary English prose for the tokenizer
benchmark. The sentences below were written for this purpose; the script mixes them into
new paragraphs with a fixed seed, so the output is the same on every run.

Usage: make_prose.py [OUT_FILE] [TARGET_BYTES]
"""

import random
import sys

PARAGRAPHS = """
The harbour was quiet that morning, and the fishing boats lay in long rows against the stone wall. A few gulls circled above the masts, waiting for the first catch to be unloaded. Old Thomas sat on an upturned crate, mending a net with fingers that had done the same work for fifty years. He did not look up when the ferry sounded its horn. The town had changed around him, but the sea, he liked to say, had never once asked his permission.

Most people think of a library as a quiet place, but the one on Mill Street was never quiet for long. Children came after school to read comics in the corner by the radiator. Students spread their notes across the big oak tables and argued in whispers about exams. On Thursday evenings a group of retired engineers met in the back room to repair clocks, radios and, once, a small steam engine. The librarian, a patient woman named Margaret, treated every visitor as if they had come to find exactly the book they needed.

It rained for three days before the river finally broke its banks. The water crept across the lower fields first, then into the lanes, and by Sunday it had reached the doors of the church. Volunteers filled sandbags in the school car park while the bakery handed out bread and hot tea. Nobody was hurt, although several families spent a week sleeping in the village hall. When the water went down, it left behind a line of mud on every wall, a reminder of how high it had climbed.

Learning a second language as an adult is humbling. You spend months practising polite phrases, only to discover that real conversations move far too fast. Jokes slip past you, and idioms make no sense at all. Yet there comes a day, usually without warning, when you understand a whole sentence without translating it in your head. That small moment makes every awkward mistake seem worthwhile.

The committee met on the first Monday of every month to discuss the budget. There was never enough money for everything, so each meeting became a careful negotiation. The parks department wanted new benches, the roads department wanted to fill potholes, and the arts council hoped for a summer festival. After two hours of debate they usually agreed on a compromise that satisfied no one completely. Still, the town kept running, and most residents never noticed how close some decisions had been.

My grandmother kept a garden that seemed far larger than it really was. Narrow paths wound between beds of beans, onions and tall sunflowers. In one corner she grew herbs for cooking, and in another she let the weeds grow wild for the bees. She believed that a garden should feed both people and insects. Every autumn she saved seeds in paper envelopes, labelled in her neat, slanted handwriting.

The train left the city just after dawn. For the first hour the view was nothing but warehouses, car parks and the backs of terraced houses. Then the buildings thinned out, and the line followed a valley where cattle grazed beside a slow brown river. Passengers put away their phones and looked out of the windows. By the time the train reached the coast, the carriage had fallen into a comfortable silence.

Good software is rarely written in a single heroic effort. It grows through many small improvements, each one tested and reviewed before it is accepted. The best teams write down their decisions so that newcomers can understand why the code looks the way it does. They also delete things: old features, unused options and clever tricks that nobody can maintain. A program that is easy to change is worth more than one that is merely fast.

On the night of the storm the power failed across the whole district. Families lit candles and dug out torches that had not been used in years. Some neighbours gathered in the one house with a gas stove, where someone made a large pot of soup. The children treated the whole evening as an adventure. By morning the lights were back, but several people admitted that they had enjoyed the darkness more than they expected.

A good teacher does not simply pass on facts. She notices which pupil is confused and which one is bored, and she adjusts the lesson without making a fuss. She asks questions that have more than one sensible answer. She lets a class be noisy when the noise is useful and quiet when it is not. Years later, her former pupils may forget the details of the lessons, but they remember how it felt to be taken seriously.

The market opened at six, long before most of the town was awake. Farmers arrived in battered vans loaded with crates of apples, potatoes and leeks. A cheese maker set up her stall beside a man who sold nothing but honey in a dozen different colours. By nine o'clock the square was crowded with shoppers, dogs and the smell of fresh coffee. By one o'clock it was empty again, apart from a few cabbage leaves blowing across the cobbles.

Scientists have studied sleep for more than a century, and they still disagree about exactly why we need it. Some argue that sleep allows the brain to clear away waste products that build up during the day. Others point to its role in forming memories and sorting useful information from noise. What nobody disputes is that people who sleep badly for long periods tend to suffer. Their concentration slips, their mood darkens, and even simple decisions become difficult.

The bridge took four years to build, two years longer than planned. Engineers had underestimated the strength of the tides and the softness of the riverbed. Each delay brought new complaints from drivers who had to take the long road through the hills. When the bridge finally opened, however, the complaints stopped almost overnight. Within a month, people could hardly remember how they had managed without it.

Cooking for a large family teaches you to plan ahead. You learn which meals can be stretched with an extra handful of rice and which ones fall apart if anything changes. You keep a store of tins and frozen vegetables for the evenings when nobody has time to shop. Most of all, you learn that people care less about fancy recipes than about eating together. A simple stew shared at a crowded table can feel like a feast.

The museum's newest exhibition was devoted to maps. Some were centuries old, drawn by hand on sheets of calfskin, with sea monsters decorating the empty oceans. Others were modern satellite images, so detailed that visitors could pick out individual houses. The curators had arranged them to show how our picture of the world has changed. Many visitors lingered longest at a small, faded map of their own county, tracing roads that no longer exist.

There is a particular kind of tiredness that comes after a long walk in the hills. Your legs ache, your face is burnt by the wind, and your boots feel twice as heavy as they did in the morning. Yet your mind is clear in a way that rarely happens in ordinary life. Problems that seemed urgent at breakfast look small and manageable. Perhaps that is why so many people return to the same paths year after year.

The small company began in a garage with two friends, a borrowed laptop and an idea for a better bicycle lock. For the first year they sold only a few dozen locks, mostly to relatives. Then a cycling magazine reviewed their design and called it the best on the market. Orders arrived faster than they could make the locks, and they had to rent a proper workshop. Ten years later they employ sixty people, but they still test every new design by trying to break it themselves.

Winter came early that year. The first frost arrived in October, and by November the lake at the edge of town had frozen solid. Children skated on it after school, while their parents watched nervously from the shore. The council put up signs warning that the ice might be thinner than it looked. Most people ignored them, and luckily nobody fell through.

Writing a letter by hand has become unusual, which is exactly what makes it special. A handwritten letter takes time, and the reader can tell. The crossings out and the uneven lines show that a real person sat down and thought about what to say. Emails are faster and far more practical, of course. But few people keep old emails in a shoebox under the bed.

The hospital night shift has its own rhythm. In the early evening the wards are busy with visitors, meals and medicine rounds. After midnight the corridors grow quiet, and the nurses speak in low voices. Emergencies still arrive, sometimes one after another, and then everyone moves quickly and calmly. When the morning staff arrive at seven, the night team hands over its notes and walks out into the daylight, blinking.

Nobody in the village could remember exactly when the festival began. Some said it celebrated the end of a plague, others the return of a lost ship. Every year, on the last Saturday of June, the streets were decorated with paper lanterns and the band played the same old tunes. There was a parade, a competition for the largest vegetable and a dance that went on until the small hours. Visitors came from miles around, and many of them came back the following year.

The first rule of repairing anything is to understand how it was supposed to work. Before you pick up a screwdriver, you should watch the machine fail and think about why. Often the fault is simpler than it seems: a loose wire, a blocked pipe, a worn belt. People who rush in tend to cause more damage than they fix. Patience, a good light and a clean workbench solve more problems than expensive tools.

The weather forecast promised sunshine, so we packed a picnic and drove to the beach. By the time we arrived, thick clouds had rolled in from the sea. We ate our sandwiches in the car, watching the rain run down the windscreen. Then, just as we were about to give up and drive home, the sun broke through. We spent the rest of the afternoon building sandcastles on the wet sand.

Every city has streets that tourists never see. They are the streets where people actually live, with corner shops, laundries and small parks where old men play chess. The buildings are plain, and the pavements are cracked. Yet these streets often tell you more about a place than its famous monuments do. Walking through them, you begin to understand how the city really works.

Economists like to describe markets as if they were machines, neat and predictable. Real markets are messier, because they are made of people who change their minds. A rumour can move prices more than a year of careful analysis. Fear spreads faster than good news, and confidence, once lost, returns slowly. Anyone who claims to know exactly what will happen next year is probably selling something.

The choir rehearsed every Wednesday in the church hall, which was cold in winter and stuffy in summer. Its members ranged from teenagers to a retired postman in his nineties. Some could read music fluently, while others learned every part by ear. The conductor was strict about timing but generous with praise. At the Christmas concert, the hall was packed, and for an hour the whole neighbourhood seemed to hold its breath.

Moving house is said to be one of the most stressful things a person can do. Everything you own must be sorted, wrapped and packed into boxes that never seem to close properly. Halfway through, you always discover a cupboard you had forgotten about. On the last day the empty rooms look strange, larger and somehow sadder than before. Then you arrive at the new place, open the first box, and begin to make it home.

The village shop was also the post office, the newsagent and, unofficially, the centre of local gossip. Mrs Patel, who ran it, knew everyone by name and remembered what they usually bought. If someone was ill, she sent groceries round with her son. If a stranger asked for directions, she would give them, along with a short history of every house on the way. When she finally retired, the whole village came to her farewell party.

Astronomers estimate that there are more stars in the universe than grains of sand on all the beaches of the Earth. The number is so large that it means very little to most of us. What we can grasp is the sight of the night sky far from any city lights. On a clear night the Milky Way stretches across the sky like a band of pale smoke. Looking at it, even the busiest person can feel small, and strangely calm.

The interview lasted less than twenty minutes, but it felt much longer. The panel asked about my experience, my plans and, oddly, my favourite book. I answered as honestly as I could and tried not to talk too fast. Afterwards I walked around the park twice, replaying every answer in my head. A week later they phoned to offer me the job, and I still have no idea which answer made the difference.

A well-run kitchen in a busy restaurant resembles an orchestra. Each cook has a station and a role, and the head chef keeps the timing. Orders arrive in a steady stream, and every dish must leave the kitchen hot, correct and beautiful. Mistakes happen, but they are fixed quickly and without shouting, at least in the best kitchens. At the end of the night, everyone cleans together before sitting down to eat whatever is left.

The old railway line closed in the sixties, and for decades the track bed lay hidden under brambles. Then a group of volunteers cleared it and turned it into a path for walkers and cyclists. Now families ride along it on summer weekends, passing the remains of platforms and signal boxes. Information boards explain where the stations stood and what the trains once carried. The path has become so popular that the council is planning to extend it to the next town.

Reading aloud to children is one of the simplest ways to help them learn. It teaches them new words, shows them how stories are built and gives them a reason to love books. It also gives parents and children a quiet moment together at the end of a busy day. The best readers do the voices, pause at the exciting parts and let the child turn the pages. Years later, many adults can still recite the books they heard as toddlers.

The storm passed as quickly as it had arrived, leaving broken branches scattered across the lawn. My neighbour was already outside with a saw, cutting a fallen limb into logs for the winter. Down the road, a tree had blocked the lane, and a farmer was dragging it aside with his tractor. By lunchtime the sky was blue again and the birds were singing as if nothing had happened. Only the smell of wet leaves remained.

Most successful projects share a few habits. Their goals are written down clearly, and everyone agrees on what finished means. Problems are raised early, while they are still small and cheap to fix. Meetings are short, and decisions are recorded so that nobody has to argue about them twice. None of this is glamorous, but it separates the projects that finish from those that drift.

The cat arrived one evening in late summer and simply refused to leave. She was thin, grey and missing the tip of one ear. At first we fed her on the doorstep, telling ourselves she belonged to someone else. By October she was sleeping on the sofa, and by Christmas she had her own basket by the fire. Nobody ever came looking for her, and she has been ours ever since.

Volunteering at the food bank changed the way I think about my own town. I had assumed that most people who came for help were unemployed. In fact many of them had jobs, sometimes two, but still could not cover their rent and bills. They were polite, often embarrassed, and grateful for the smallest kindness. Working there every Saturday, I learned how thin the line is between getting by and falling behind.

The lighthouse has not needed a keeper for many years, since the lamp was automated long ago. Still, the little cottage at its foot is kept in good repair, and in summer it opens as a museum. Visitors climb the spiral staircase to the lantern room and look out across the bay. A retired keeper sometimes sits at the door, telling stories about storms and shipwrecks. Some of his stories may even be true.
"""

CONNECTORS = [
    "Meanwhile, ", "Later that year, ", "In the end, ", "Even so, ", "For a while, ",
    "At the same time, ", "Looking back, ", "To be fair, ", "Of course, ", "In any case, ",
]

# Sentence openings that read well in lower case after a connector.
LOWER_STARTS = {"The", "A", "It", "Most", "Some", "Every", "There", "Nobody", "Then", "Others",
                "Many", "By", "After", "When", "Still", "Yet", "Each", "Within", "At", "On", "In"}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "prose.txt"
    target = int(sys.argv[2]) if len(sys.argv) > 2 else 300_000
    paras = [p.strip() for p in PARAGRAPHS.strip().split("\n\n") if p.strip()]
    sentences = []
    for p in paras:
        for s in p.replace(". ", ".\n").replace("? ", "?\n").replace("! ", "!\n").split("\n"):
            if s.strip():
                sentences.append(s.strip())
    rng = random.Random(31337)
    parts = []
    size = 0
    # The original paragraphs first, then new ones mixed from their sentences.
    for p in paras:
        parts.append(p)
        size += len(p.encode("utf-8")) + 2
    while size < target:
        n = rng.randint(3, 7)
        picked = rng.sample(sentences, n)
        first = picked[1].split(" ", 1)[0]
        if first in LOWER_STARTS and rng.random() < 0.3:
            s = picked[1]
            picked[1] = rng.choice(CONNECTORS) + s[0].lower() + s[1:]
        p = " ".join(picked)
        parts.append(p)
        size += len(p.encode("utf-8")) + 2
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
